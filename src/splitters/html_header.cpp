#include "tarnwick/splitters/html_header.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "tarnwick/regex/regex.hpp"
#include "tarnwick/text/text_rules.hpp"

namespace tarnwick::splitters {

namespace {

constexpr std::uint8_t kDeepestLevel = 6;
constexpr std::array<std::string_view, 7> kBlockTags = {"br", "p", "div", "li", "tr", "section", "article"};

// The fixed patterns, compiled once for the process on first use. The block
// tags' patterns are applied one after another in the listed order (a
// combined alternation would read some malformed tags differently).
struct HtmlPatterns {
  regex::Regex heading = regex::Regex::compile(R"((?is)<h([1-6])\b[^>]*>(.*?)</h[1-6]\s*>)");
  regex::Regex script = regex::Regex::compile(R"((?is)<script\b[^>]*>.*?</script\s*>)");
  regex::Regex style = regex::Regex::compile(R"((?is)<style\b[^>]*>.*?</style\s*>)");
  regex::Regex comment = regex::Regex::compile(R"((?s)<!--.*?-->)");
  std::vector<regex::Regex> block_tags;  // opening, closing, per tag in order
  regex::Regex any_tag = regex::Regex::compile(R"(<[^>]+>)");

  HtmlPatterns() {
    for (std::string_view tag : kBlockTags) {
      block_tags.push_back(regex::Regex::compile("(?i)<" + std::string(tag) + R"(\b[^>]*>)"));
      block_tags.push_back(regex::Regex::compile("(?i)</" + std::string(tag) + R"(\s*>)"));
    }
  }

  static const HtmlPatterns& get() {
    static const HtmlPatterns patterns;
    return patterns;
  }
};

// `text` with every match of `pattern` (left to right, without overlap)
// replaced by `replacement`.
std::string replace_all(const regex::Regex& pattern, std::string_view text, std::string_view replacement) {
  std::string out;
  std::size_t copied = 0;
  pattern.for_each_match(text, [&](regex::Match match) {
    if (out.empty()) out.reserve(text.size());
    out.append(text, copied, match.start - copied).append(replacement);
    copied = match.end;
  });
  if (copied == 0) return std::string(text);
  out.append(text, copied);
  return out;
}

struct Reference {
  std::string_view written;
  std::string_view decoded;
};
constexpr std::array<Reference, 6> kReferences = {{{"&amp;", "&"},
                                                  {"&lt;", "<"},
                                                  {"&gt;", ">"},
                                                  {"&quot;", "\""},
                                                  {"&apos;", "'"},
                                                  {"&nbsp;", " "}}};

// The six named references decoded in one pass: decoded text is never read
// again, so "&amp;lt;" stays the text "&lt;".
std::string decode_references(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t ampersand = text.find('&', at);
    if (ampersand == std::string_view::npos) break;
    out.append(text, at, ampersand - at);
    const auto reference = std::find_if(kReferences.begin(), kReferences.end(), [&](const Reference& candidate) {
      return text.substr(ampersand).starts_with(candidate.written);
    });
    if (reference == kReferences.end()) {
      out.push_back('&');
      at = ampersand + 1;
    } else {
      out.append(reference->decoded);
      at = ampersand + reference->written.size();
    }
  }
  out.append(text.substr(std::min(at, text.size())));
  return out;
}

// Runs of two or more spaces and tabs as one space.
std::string collapse_blanks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    if (text[at] != ' ' && text[at] != '\t') {
      out.push_back(text[at++]);
      continue;
    }
    std::size_t run = at;
    while (run < text.size() && (text[run] == ' ' || text[run] == '\t')) ++run;
    if (run - at >= 2) {
      out.push_back(' ');
    } else {
      out.push_back(text[at]);
    }
    at = run;
  }
  return out;
}

// Every line trimmed, lines joined by "\n", three or more line breaks in a
// row as two, the whole trimmed.
std::string tidy_lines(std::string_view text) {
  std::string joined;
  joined.reserve(text.size());
  std::size_t breaks = 0;  // line breaks written in a row at the end of `joined`
  bool first = true;
  for (std::string_view line : text::split_lines(text)) {
    if (!first) {
      if (breaks < 2) joined.push_back('\n');
      ++breaks;
    }
    first = false;
    line = text::trim(line);
    if (!line.empty()) {
      joined.append(line);
      breaks = 0;
    }
  }
  return std::string(text::trim(joined));
}

}  // namespace

std::string html_section_to_text(std::string_view html) {
  const HtmlPatterns& patterns = HtmlPatterns::get();
  std::string text = replace_all(patterns.script, html, " ");
  text = replace_all(patterns.style, text, " ");
  text = replace_all(patterns.comment, text, " ");
  for (const regex::Regex& block_tag : patterns.block_tags) text = replace_all(block_tag, text, "\n");
  text = replace_all(patterns.any_tag, text, " ");
  text = decode_references(text);
  return tidy_lines(collapse_blanks(text));
}

std::vector<HtmlHeading> find_headings(std::string_view html) {
  std::vector<HtmlHeading> headings;
  HtmlPatterns::get().heading.for_each_match(html, [&](regex::Match match) {
    const std::string_view element = html.substr(match.start, match.end - match.start);
    // "<h" and the level digit open the element; the inner HTML runs from the
    // first ">" to the closing tag, which holds the element's last "<".
    const std::size_t inner_begin = element.find('>') + 1;
    const std::size_t inner_end = element.rfind('<');
    HtmlHeading heading;
    heading.level = static_cast<std::uint8_t>(element[2] - '0');
    heading.text = html_section_to_text(element.substr(inner_begin, inner_end - inner_begin));
    heading.start = match.start;
    heading.end = match.end;
    headings.push_back(std::move(heading));
  });
  return headings;
}

HtmlHeaderSplitter::HtmlHeaderSplitter(std::uint8_t max_depth, bool strip_headers)
    : max_depth_(std::clamp<std::uint8_t>(max_depth, 1, kDeepestLevel)), strip_headers_(strip_headers) {}

template <class OnSection>
void HtmlHeaderSplitter::for_each_section(std::string_view html, OnSection&& on_section) const {
  std::vector<HtmlHeading> headings = find_headings(html);
  std::erase_if(headings, [&](const HtmlHeading& heading) { return heading.level > max_depth_; });
  if (headings.empty()) {
    on_section(html_section_to_text(html), nullptr);
    return;
  }
  on_section(html_section_to_text(html.substr(0, headings.front().start)), nullptr);
  for (std::size_t index = 0; index < headings.size(); ++index) {
    const HtmlHeading& heading = headings[index];
    const std::size_t begin = strip_headers_ ? heading.end : heading.start;
    const std::size_t end = index + 1 < headings.size() ? headings[index + 1].start : html.size();
    on_section(html_section_to_text(html.substr(begin, end - begin)), &heading);
  }
}

std::vector<std::string> HtmlHeaderSplitter::split_text(std::string_view html) const {
  std::vector<std::string> sections;
  for_each_section(html, [&](std::string text, const HtmlHeading*) {
    if (!text.empty()) sections.push_back(std::move(text));
  });
  return sections;
}

std::vector<core::Document> HtmlHeaderSplitter::split_documents(const core::Document& parent) const {
  std::vector<core::Document> children;
  Breadcrumb breadcrumb;
  for_each_section(parent.content, [&](std::string text, const HtmlHeading* heading) {
    // A heading enters the breadcrumb even when its section turns out empty.
    if (heading != nullptr) enter_header(breadcrumb, heading->level, heading->text);
    if (!text.empty()) children.push_back(make_child(parent, std::move(text), children.size(), breadcrumb));
  });
  return children;
}

}  // namespace tarnwick::splitters
