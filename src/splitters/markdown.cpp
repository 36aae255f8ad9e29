/*
 * Cuts Markdown text at header lines whose level is at most max_depth_. One pass gathers lines
 * into the current section; a header closes that section and opens the next, and the end of the
 * text closes the last. split_text returns plain strings, while split_documents also tracks the
 * headers in a breadcrumb and makes each section a child of the parent. Neither emits a blank
 * section.
 */
#include "tarnwick/splitters/markdown.hpp"

#include <utility>

#include "tarnwick/text/text_rules.hpp"

namespace tarnwick::splitters {

namespace {

constexpr std::size_t kDeepestLevel = 6;

// Calls on_line(line) for each line: cut after every "\n", which goes with
// a "\r" right before it; no empty last line after a final "\n".
template <class OnLine>
void for_each_line(std::string_view text, OnLine&& on_line) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t feed = text.find('\n', begin);
    if (feed == std::string_view::npos) {
      on_line(text.substr(begin));
      return;
    }
    std::string_view line = text.substr(begin, feed - begin);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    on_line(line);
    begin = feed + 1;
  }
}

// Lines arrive without their ending, so "\r\n" becomes "\n" here and a last line without a newline
// gains one.
void append_line(std::string& section, std::string_view line) {
  section.append(line);
  section.push_back('\n');
}

}  // namespace

// The count may run to 7, one past the deepest level, so "####### x" is refused by the range
// check.
std::optional<MarkdownHeader> parse_header_line(std::string_view line) noexcept {
  const std::string_view rest = text::trim_start(line);
  std::size_t level = 0;
  while (level < rest.size() && rest[level] == '#' && level <= kDeepestLevel) ++level;
  if (level == 0 || level > kDeepestLevel) return std::nullopt;
  const std::string_view after = rest.substr(level);
  if (after.empty() || after.front() != ' ') return std::nullopt;
  const std::string_view title = text::trim_start(after);
  if (title.empty()) return std::nullopt;
  return MarkdownHeader{static_cast<std::uint8_t>(level), title};
}

std::vector<std::string> MarkdownHeaderSplitter::split_text(std::string_view text) const {
  std::vector<std::string> sections;
  std::string section;
  for_each_line(text, [&](std::string_view line) {
    const std::optional<MarkdownHeader> header = parse_header_line(line);
    if (header && header->level <= max_depth_) {
      // A blank section stays in the buffer, so blank lines before a header lead the next section;
      // split_documents clears them instead.
      if (!is_blank(section)) sections.push_back(std::exchange(section, {}));
      if (!strip_headers_) append_line(section, line);
      return;
    }
    append_line(section, line);
  });
  if (!is_blank(section)) sections.push_back(std::move(section));
  return sections;
}

std::vector<core::Document> MarkdownHeaderSplitter::split_documents(const core::Document& parent) const {
  std::vector<core::Document> children;
  std::string section;
  Breadcrumb breadcrumb;
  const auto emit_section = [&] {
    if (!is_blank(section)) {
      children.push_back(make_child(parent, std::exchange(section, {}), children.size(), breadcrumb));
    }
    section.clear();
  };
  for_each_line(parent.content, [&](std::string_view line) {
    const std::optional<MarkdownHeader> header = parse_header_line(line);
    if (header && header->level <= max_depth_) {
      // The section must go out before enter_header changes the breadcrumb, since its text belongs
      // under the earlier headers.
      emit_section();
      enter_header(breadcrumb, header->level, std::string(header->title));
      if (!strip_headers_) append_line(section, line);
      return;
    }
    append_line(section, line);
  });
  emit_section();
  return children;
}

}  // namespace tarnwick::splitters
