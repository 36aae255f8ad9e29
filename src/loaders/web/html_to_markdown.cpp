// HTML to Markdown by pattern passes. The order of the passes shows in the
// result (bold before links, ordered lists before unordered ones, the quote
// rule before paragraph tags), so it is kept exactly as listed in convert().
#include <array>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "tarnwick/html/passes.hpp"
#include "tarnwick/html/text.hpp"
#include "tarnwick/loaders/web/html.hpp"
#include "tarnwick/regex/regex.hpp"
#include "tarnwick/text/text_rules.hpp"

namespace tarnwick::loaders::web {

namespace {

using regex::Regex;

// A pattern that begins with a tag: "<", an optional "/" where the pattern
// allows one, then a name starting with one of `first_letters`. Only such
// places can begin a match, so the engine is asked there alone, anchored,
// instead of scanning every byte of the page.
//
// An element pattern ("<name\b[^>]*>(.*?)</name\s*>") has its one group read
// off the match: the start tag ends at the match's first ">", and the end
// tag begins at its last "<". Asking the engine for groups would run its
// slowest matcher over the whole element, which on a page's outer list is
// most of the page.
struct TagPattern {
  TagPattern(std::string_view pattern, std::string_view letters, bool may_close_tag, bool is_element_pattern = false)
      : regex(Regex::compile(pattern)), first_letters(letters), may_close(may_close_tag),
        is_element(is_element_pattern) {}

  Regex regex;
  std::string_view first_letters;  // lower-case ASCII
  bool may_close;
  bool is_element;
};

constexpr bool kElement = true;

// Every pattern of the conversion, compiled once per process on first use
// and then shared read-only by all threads.
struct Patterns {
  TagPattern script{R"((?is)<script\b[^>]*>.*?</script\s*>)", "s", false};
  TagPattern style{R"((?is)<style\b[^>]*>.*?</style\s*>)", "s", false};
  Regex comment = Regex::compile(R"((?s)<!--.*?-->)");
  std::array<TagPattern, 4> boilerplate = {TagPattern{R"((?is)<nav\b[^>]*>.*?</nav\s*>)", "n", false},
                                           TagPattern{R"((?is)<header\b[^>]*>.*?</header\s*>)", "h", false},
                                           TagPattern{R"((?is)<footer\b[^>]*>.*?</footer\s*>)", "f", false},
                                           TagPattern{R"((?is)<aside\b[^>]*>.*?</aside\s*>)", "a", false}};
  TagPattern pre{R"((?is)<pre\b[^>]*>(.*?)</pre\s*>)", "p", false, kElement};
  std::array<TagPattern, 6> headings = {TagPattern{R"((?is)<h1\b[^>]*>(.*?)</h1\s*>)", "h", false, kElement},
                                        TagPattern{R"((?is)<h2\b[^>]*>(.*?)</h2\s*>)", "h", false, kElement},
                                        TagPattern{R"((?is)<h3\b[^>]*>(.*?)</h3\s*>)", "h", false, kElement},
                                        TagPattern{R"((?is)<h4\b[^>]*>(.*?)</h4\s*>)", "h", false, kElement},
                                        TagPattern{R"((?is)<h5\b[^>]*>(.*?)</h5\s*>)", "h", false, kElement},
                                        TagPattern{R"((?is)<h6\b[^>]*>(.*?)</h6\s*>)", "h", false, kElement}};
  TagPattern ordered_list{R"((?is)<ol\b[^>]*>(.*?)</ol\s*>)", "o", false, kElement};
  TagPattern unordered_list{R"((?is)<ul\b[^>]*>(.*?)</ul\s*>)", "u", false, kElement};
  TagPattern list_item{R"((?is)<li\b[^>]*>(.*?)</li\s*>)", "l", false, kElement};
  TagPattern bold{R"((?is)<(?:strong|b)\b[^>]*>(.*?)</(?:strong|b)\s*>)", "sb", false, kElement};
  TagPattern italic{R"((?is)<(?:em|i)\b[^>]*>(.*?)</(?:em|i)\s*>)", "ei", false, kElement};
  TagPattern inline_code{R"((?is)<code\b[^>]*>(.*?)</code\s*>)", "c", false, kElement};
  TagPattern link{R"((?is)<a\b[^>]*?href\s*=\s*["']([^"']*)["'][^>]*>(.*?)</a\s*>)", "a", false};
  TagPattern image{R"((?is)<img\b([^>]*)/?>)", "i", false};
  Regex image_src = Regex::compile(R"((?i)src\s*=\s*["']([^"']*)["'])");
  Regex image_alt = Regex::compile(R"((?i)alt\s*=\s*["']([^"']*)["'])");
  TagPattern quote{R"((?is)<blockquote\b[^>]*>(.*?)</blockquote\s*>)", "b", false, kElement};
  TagPattern rule{R"((?i)<hr\b[^>]*/?>)", "h", false};
  TagPattern line_break{R"((?i)<br\b[^>]*/?>)", "b", false};
  TagPattern paragraph_start{R"((?i)<p\b[^>]*>)", "p", false};
  TagPattern paragraph_end{R"((?i)</p\s*>)", "p", true};
  TagPattern division{R"((?i)</?div\b[^>]*>)", "d", true};
  TagPattern span{R"((?i)</?span\b[^>]*>)", "s", true};
  TagPattern title{R"((?is)<title\b[^>]*>(.*?)</title\s*>)", "t", false, kElement};
  Regex space_run = Regex::compile(R"([ \t]{2,})");
  Regex blank_lines = Regex::compile(R"(\n{3,})");
};

const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

// Replaces every match in `text`, left to right without overlap:
// `find(text, from, groups)` gives the first match at or after `from`, and
// `rewrite(out, groups)` appends its replacement. A text without a match is
// left as it is. REQUIRES: no match is empty (every pattern here holds a
// character of its own).
template <std::size_t kGroups, typename Find, typename Rewrite>
void rewrite_matches(std::string& text, Find&& find, Rewrite&& rewrite) {
  std::array<std::string_view, kGroups> groups{};
  std::string out;
  std::size_t kept_until = 0;
  bool is_changed = false;
  for (std::size_t from = 0; from < text.size();) {
    const std::optional<regex::Match> match = find(std::string_view(text), from, groups);
    if (!match) break;
    if (!is_changed) out.reserve(text.size());
    is_changed = true;
    out.append(text, kept_until, match->start - kept_until);
    rewrite(out, groups);
    kept_until = match->end;
    from = match->end;
  }
  if (!is_changed) return;
  out.append(text, kept_until, std::string::npos);
  text.swap(out);
}

template <std::size_t kGroups, typename Rewrite>
void replace_each(std::string& text, const Regex& pattern, Rewrite&& rewrite) {
  rewrite_matches<kGroups>(
      text, [&](std::string_view view, std::size_t from, auto& groups) { return pattern.find_groups_at(view, from, groups); },
      rewrite);
}

// Where a match of `pattern` may begin at or after `from`: a "<" (then a "/"
// when the pattern allows one) and a first letter of its names in either
// case, or the lead byte of U+017F, which folds to "s" without regard to case.
std::size_t next_candidate(std::string_view text, std::size_t from, const TagPattern& pattern) {
  for (std::size_t at = text.find('<', from); at != std::string_view::npos; at = text.find('<', at + 1)) {
    std::size_t name = at + 1;
    if (pattern.may_close && name < text.size() && text[name] == '/') ++name;
    if (name >= text.size()) return std::string_view::npos;
    const char first = text::fold_ascii(text[name]);
    if (pattern.first_letters.find(first) != std::string_view::npos) return at;
    if (text[name] == '\xC5' && pattern.first_letters.find('s') != std::string_view::npos) return at;
  }
  return std::string_view::npos;
}

// The match of `pattern` that starts at `at`, else the first one after it;
// `groups` filled as the pattern reads them.
template <std::size_t kGroups>
std::optional<regex::Match> match_from(std::string_view text, std::size_t at, const TagPattern& pattern,
                                       std::array<std::string_view, kGroups>& groups) {
  const bool is_by_structure = pattern.is_element && kGroups == 1;
  const std::span<std::string_view> asked = is_by_structure ? std::span<std::string_view>() : std::span(groups);
  std::optional<regex::Match> match = pattern.regex.match_groups_at(text, at, asked);
  if (!match) match = pattern.regex.find_groups_at(text, at + 1, asked);
  if (match && is_by_structure) {
    const std::string_view whole = text.substr(match->start, match->end - match->start);
    const std::size_t content_begin = whole.find('>') + 1;
    groups[0] = whole.substr(content_begin, whole.rfind('<') - content_begin);
  }
  return match;
}

// replace_each for a pattern that begins with a tag: the same matches, found
// by asking the engine at each candidate. When it fails there, the
// unanchored search from the next byte finds the next match, or that there
// is none, so no stretch of text is searched twice.
template <std::size_t kGroups, typename Rewrite>
void replace_each(std::string& text, const TagPattern& pattern, Rewrite&& rewrite) {
  rewrite_matches<kGroups>(
      text,
      [&](std::string_view view, std::size_t from, auto& groups) -> std::optional<regex::Match> {
        const std::size_t at = next_candidate(view, from, pattern);
        if (at == std::string_view::npos) return std::nullopt;
        return match_from(view, at, pattern, groups);
      },
      rewrite);
}

template <typename Pattern>
void replace_with(std::string& text, const Pattern& pattern, std::string_view replacement) {
  replace_each<0>(text, pattern, [&](std::string& out, auto&) { out.append(replacement); });
}

// The words of `text` (split at runs of White_Space) joined by single spaces.
void append_words(std::string& out, std::string_view text) {
  bool is_first = true;
  std::size_t at = 0;
  while (at < text.size()) {
    const text::Utf8Unit unit = text::read_utf8_unit(text, at);
    if (unit.is_valid && text::is_white_space(unit.code_point)) {
      at += unit.length;
      continue;
    }
    std::size_t end = at + unit.length;
    while (end < text.size()) {
      const text::Utf8Unit next = text::read_utf8_unit(text, end);
      if (next.is_valid && text::is_white_space(next.code_point)) break;
      end += next.length;
    }
    if (!is_first) out.push_back(' ');
    out.append(text, at, end - at);
    is_first = false;
    at = end;
  }
}

// A code block stands in the working text as NUL "PRE_BLOCK_" i NUL until
// the end; the input has its NULs removed first, so only these can occur.
constexpr std::string_view kBlockMark = "PRE_BLOCK_";

void append_placeholder(std::string& out, std::size_t index) {
  out.push_back('\0');
  out.append(kBlockMark);
  out.append(std::to_string(index));
  out.push_back('\0');
}

// The fenced block of one pre element's content.
std::string fenced_block(std::string_view inner) {
  std::string_view code = inner;
  const std::string_view trimmed = text::trim_start(inner);
  const std::size_t open_end = trimmed.find('>');
  if (trimmed.starts_with("<code") && open_end != std::string_view::npos) {
    const std::string_view rest = trimmed.substr(open_end + 1);
    const std::size_t close = text::fold_ascii(rest).rfind("</code>");
    if (close != std::string::npos) code = rest.substr(0, close);
  }
  std::string decoded = html::decode_html_entities(code);
  while (!decoded.empty() && decoded.back() == '\n') decoded.pop_back();
  while (!decoded.empty() && decoded.back() == ' ') decoded.pop_back();
  std::string block = "```\n";
  block += decoded;
  block += "\n```";
  return block;
}

void rewrite_quote(std::string& out, std::string_view inner) {
  out.append("\n\n");
  bool is_first = true;
  for (const std::string_view line : text::split_lines(text::trim(inner))) {
    if (!is_first) out.push_back('\n');
    is_first = false;
    const std::string_view trimmed = text::trim(line);
    if (trimmed.empty()) continue;
    out.append("> ");
    out.append(trimmed);
  }
  out.append("\n\n");
}

void rewrite_image(std::string& out, std::string_view attributes) {
  const Patterns& compiled = patterns();
  std::array<std::string_view, 1> src{};
  std::array<std::string_view, 1> alt{};
  if (!compiled.image_src.find_groups_at(attributes, 0, src)) src[0] = {};
  if (!compiled.image_alt.find_groups_at(attributes, 0, alt)) alt[0] = {};
  out.append("![");
  out.append(alt[0]);
  out.append("](");
  out.append(src[0]);
  out.push_back(')');
}

// Decodes references outside the code-block placeholders. A reference to
// NUL decodes to U+FFFD, as browsers read it, so that decoded text can
// never pose as a placeholder.
std::string decode_outside_blocks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t mark = text.find('\0', at);
    const std::size_t segment_end = mark == std::string_view::npos ? text.size() : mark;
    for (const char byte : html::decode_html_entities(text.substr(at, segment_end - at))) {
      if (byte == '\0') {
        out.append("\xEF\xBF\xBD");
      } else {
        out.push_back(byte);
      }
    }
    if (mark == std::string_view::npos) break;
    const std::size_t mark_end = text.find('\0', mark + 1);
    // Placeholders come in pairs of NULs; a lone one cannot occur.
    const std::size_t after = mark_end == std::string_view::npos ? text.size() : mark_end + 1;
    out.append(text, mark, after - mark);
    at = after;
  }
  return out;
}

// Puts each block back in place of its placeholder, in one scan, so that a
// restored block's own text is never read again.
std::string restore_blocks(std::string_view text, const std::vector<std::string>& blocks) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t mark = text.find('\0', at);
    if (mark == std::string_view::npos) break;
    out.append(text, at, mark - at);
    const std::size_t mark_end = text.find('\0', mark + 1);
    if (mark_end == std::string_view::npos) {
      at = mark;
      break;
    }
    const std::string_view inside = text.substr(mark + 1, mark_end - mark - 1);
    std::size_t index = blocks.size();
    if (inside.starts_with(kBlockMark)) {
      const std::string_view digits = inside.substr(kBlockMark.size());
      if (!digits.empty() && digits.size() < 19 && digits.find_first_not_of("0123456789") == std::string_view::npos) {
        index = std::stoull(std::string(digits));
      }
    }
    if (index < blocks.size()) {
      out.append(blocks[index]);
    } else {
      out.append(text, mark, mark_end + 1 - mark);
    }
    at = mark_end + 1;
  }
  out.append(text, at, std::string_view::npos);
  return out;
}

// Trailing white space off every line; "\r\n" reads as one break.
std::string trim_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool is_first = true;
  for (const std::string_view line : text::split_lines(text)) {
    if (!is_first) out.push_back('\n');
    is_first = false;
    out.append(text::trim_end(line));
  }
  return out;
}

}  // namespace

std::string collapse_whitespace(std::string_view html) {
  std::string text(html);
  html::drop_tags(text, "");
  std::string out;
  append_words(out, text);
  return out;
}

std::string render_markdown_list(std::string_view body, bool ordered) {
  std::string out = "\n\n";
  std::uint32_t counter = 1;
  std::array<std::string_view, 1> item{};
  const TagPattern& list_item = patterns().list_item;
  for (std::size_t at = next_candidate(body, 0, list_item); at != std::string_view::npos;) {
    const std::optional<regex::Match> match = match_from(body, at, list_item, item);
    if (!match) break;
    at = next_candidate(body, match->end, list_item);
    const std::string text = collapse_whitespace(text::trim(item[0]));
    if (text.empty()) continue;
    if (ordered) {
      out.append(std::to_string(counter));
      out.append(". ");
      ++counter;
    } else {
      out.append("- ");
    }
    out.append(text);
    out.push_back('\n');
  }
  out.push_back('\n');
  return out;
}

std::optional<std::string> extract_html_title(std::string_view html) {
  std::array<std::string_view, 1> content{};
  const TagPattern& title = patterns().title;
  const std::size_t first = next_candidate(html, 0, title);
  if (first == std::string_view::npos || !match_from(html, first, title, content)) return std::nullopt;
  std::string words;
  append_words(words, content[0]);
  return html::decode_html_entities(words);
}

std::string html_to_markdown(std::string_view html, bool strip_boilerplate) {
  const Patterns& compiled = patterns();
  std::string text;
  text.reserve(html.size());
  for (const char byte : html) {
    if (byte != '\0') text.push_back(byte);
  }

  replace_with(text, compiled.script, "");
  replace_with(text, compiled.style, "");
  replace_with(text, compiled.comment, "");
  if (strip_boilerplate) {
    for (const TagPattern& element : compiled.boilerplate) replace_with(text, element, "");
  }

  std::vector<std::string> blocks;
  replace_each<1>(text, compiled.pre, [&](std::string& out, const auto& groups) {
    out.append("\n\n");
    append_placeholder(out, blocks.size());
    out.append("\n\n");
    blocks.push_back(fenced_block(groups[0]));
  });

  for (std::size_t level = 1; level <= compiled.headings.size(); ++level) {
    replace_each<1>(text, compiled.headings[level - 1], [&](std::string& out, const auto& groups) {
      out.append("\n\n");
      out.append(level, '#');
      out.push_back(' ');
      out.append(collapse_whitespace(groups[0]));
      out.append("\n\n");
    });
  }
  replace_each<1>(text, compiled.ordered_list,
                  [](std::string& out, const auto& groups) { out.append(render_markdown_list(groups[0], true)); });
  replace_each<1>(text, compiled.unordered_list,
                  [](std::string& out, const auto& groups) { out.append(render_markdown_list(groups[0], false)); });
  replace_each<1>(text, compiled.bold, [](std::string& out, const auto& groups) {
    out.append("**");
    out.append(text::trim(groups[0]));
    out.append("**");
  });
  replace_each<1>(text, compiled.italic, [](std::string& out, const auto& groups) {
    out.push_back('*');
    out.append(text::trim(groups[0]));
    out.push_back('*');
  });
  replace_each<1>(text, compiled.inline_code, [](std::string& out, const auto& groups) {
    out.push_back('`');
    out.append(groups[0]);
    out.push_back('`');
  });
  replace_each<2>(text, compiled.link, [](std::string& out, const auto& groups) {
    const std::string_view href = groups[0];
    std::string label = collapse_whitespace(groups[1]);
    out.push_back('[');
    out.append(label.empty() ? href : std::string_view(label));
    out.append("](");
    out.append(href);
    out.push_back(')');
  });
  replace_each<1>(text, compiled.image, [](std::string& out, const auto& groups) { rewrite_image(out, groups[0]); });
  replace_each<1>(text, compiled.quote, [](std::string& out, const auto& groups) { rewrite_quote(out, groups[0]); });
  replace_with(text, compiled.rule, "\n\n---\n\n");
  replace_with(text, compiled.line_break, "\\\n");
  replace_with(text, compiled.paragraph_start, "\n\n");
  replace_with(text, compiled.paragraph_end, "\n\n");
  replace_with(text, compiled.division, "\n");
  replace_with(text, compiled.span, "");
  replace_with(text, compiled.title, "");
  html::drop_tags(text, "");

  text = decode_outside_blocks(text);
  replace_with(text, compiled.space_run, " ");
  text = trim_line_ends(text);
  replace_with(text, compiled.blank_lines, "\n\n");
  text = restore_blocks(text, blocks);
  return std::string(text::trim(text));
}

Documents HtmlToMarkdownTransformer::transform(Documents documents) const {
  for (core::Document& document : documents) {
    // The title is read before the conversion drops the title element.
    const std::optional<std::string> title = extract_html_title(document.content);
    document.content = html_to_markdown(document.content, strip_boilerplate_);
    document.score.reset();
    if (!keep_metadata_) document.metadata.clear();
    if (title && !title->empty()) document.metadata.insert_or_assign("title", core::Json(*title));
  }
  return documents;
}

}  // namespace tarnwick::loaders::web
