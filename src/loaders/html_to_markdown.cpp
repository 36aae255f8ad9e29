// HTML to Markdown by pattern passes. The order of the passes shows in the
// result (bold before links, ordered lists before unordered ones, the quote
// rule before paragraph tags), so it is kept exactly as listed in convert().
#include <array>
#include <string>

#include "tarnwick/html/text.hpp"
#include "tarnwick/loaders/html.hpp"
#include "tarnwick/regex/regex.hpp"
#include "tarnwick/text/text_rules.hpp"

namespace tarnwick::loaders {

namespace {

using regex::Regex;

// Every pattern of the conversion, compiled once per process on first use
// and then shared read-only by all threads.
struct Patterns {
  // The lazy middle ends at the first closing tag, and the s flag lets it cross lines. An element
  // that is never closed does not match this pattern.
  Regex script = Regex::compile(R"((?is)<script\b[^>]*>.*?</script\s*>)");
  Regex style = Regex::compile(R"((?is)<style\b[^>]*>.*?</style\s*>)");
  Regex comment = Regex::compile(R"((?s)<!--.*?-->)");
  std::array<Regex, 4> boilerplate = {
      Regex::compile(R"((?is)<nav\b[^>]*>.*?</nav\s*>)"), Regex::compile(R"((?is)<header\b[^>]*>.*?</header\s*>)"),
      Regex::compile(R"((?is)<footer\b[^>]*>.*?</footer\s*>)"), Regex::compile(R"((?is)<aside\b[^>]*>.*?</aside\s*>)")};
  Regex pre = Regex::compile(R"((?is)<pre\b[^>]*>(.*?)</pre\s*>)");
  std::array<Regex, 6> headings = {
      Regex::compile(R"((?is)<h1\b[^>]*>(.*?)</h1\s*>)"), Regex::compile(R"((?is)<h2\b[^>]*>(.*?)</h2\s*>)"),
      Regex::compile(R"((?is)<h3\b[^>]*>(.*?)</h3\s*>)"), Regex::compile(R"((?is)<h4\b[^>]*>(.*?)</h4\s*>)"),
      Regex::compile(R"((?is)<h5\b[^>]*>(.*?)</h5\s*>)"), Regex::compile(R"((?is)<h6\b[^>]*>(.*?)</h6\s*>)")};
  Regex ordered_list = Regex::compile(R"((?is)<ol\b[^>]*>(.*?)</ol\s*>)");
  Regex unordered_list = Regex::compile(R"((?is)<ul\b[^>]*>(.*?)</ul\s*>)");
  Regex list_item = Regex::compile(R"((?is)<li\b[^>]*>(.*?)</li\s*>)");
  // The word boundary after the name keeps the short form b from matching br or body; in the
  // italic pattern it likewise keeps i from matching img.
  Regex bold = Regex::compile(R"((?is)<(?:strong|b)\b[^>]*>(.*?)</(?:strong|b)\s*>)");
  Regex italic = Regex::compile(R"((?is)<(?:em|i)\b[^>]*>(.*?)</(?:em|i)\s*>)");
  Regex inline_code = Regex::compile(R"((?is)<code\b[^>]*>(.*?)</code\s*>)");
  // Group 1 is the quoted href value, group 2 the label. An anchor without a quoted href does not
  // match, so it ends as plain text once the tag pass has run.
  Regex link = Regex::compile(R"((?is)<a\b[^>]*?href\s*=\s*["']([^"']*)["'][^>]*>(.*?)</a\s*>)");
  Regex image = Regex::compile(R"((?is)<img\b([^>]*)/?>)");
  Regex image_src = Regex::compile(R"((?i)src\s*=\s*["']([^"']*)["'])");
  Regex image_alt = Regex::compile(R"((?i)alt\s*=\s*["']([^"']*)["'])");
  Regex quote = Regex::compile(R"((?is)<blockquote\b[^>]*>(.*?)</blockquote\s*>)");
  Regex rule = Regex::compile(R"((?i)<hr\b[^>]*/?>)");
  Regex line_break = Regex::compile(R"((?i)<br\b[^>]*/?>)");
  Regex paragraph_start = Regex::compile(R"((?i)<p\b[^>]*>)");
  Regex paragraph_end = Regex::compile(R"((?i)</p\s*>)");
  Regex division = Regex::compile(R"((?i)</?div\b[^>]*>)");
  Regex span = Regex::compile(R"((?i)</?span\b[^>]*>)");
  Regex title = Regex::compile(R"((?is)<title\b[^>]*>(.*?)</title\s*>)");
  Regex tag = Regex::compile(R"(<[^>]+>)");
  Regex space_run = Regex::compile(R"([ \t]{2,})");
  Regex blank_lines = Regex::compile(R"(\n{3,})");
};

// A function-local static is initialised exactly once even when several threads make the first
// call together, so no lock is needed here.
const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

// Replaces every match of `pattern` in `text`, left to right without
// overlap; `rewrite(out, groups)` appends a match's replacement. A text
// without a match is left as it is.
template <std::size_t kGroups, typename Rewrite>
void replace_each(std::string& text, const Regex& pattern, Rewrite&& rewrite) {
  // The groups are views into text, so text must stay unchanged until the swap at the end; rewrite
  // may append only to out.
  std::array<std::string_view, kGroups> groups{};
  std::string out;
  // kept_until is the end of the last match written out, from the place where the next search
  // starts. Replacing the break in "a<br>b" copies "a", appends the replacement, sets kept_until
  // to 5 and leaves "b" for the tail.
  std::size_t kept_until = 0;
  std::size_t from = 0;
  bool is_changed = false;
  while (from <= text.size()) {
    const std::optional<regex::Match> match = pattern.find_groups_at(text, from, groups);
    if (!match) break;
    if (!is_changed) out.reserve(text.size());
    is_changed = true;
    out.append(text, kept_until, match->start - kept_until);
    rewrite(out, groups);
    kept_until = match->end;
    // None of the patterns matches the empty text; step on regardless.
    from = match->end > match->start ? match->end : match->end + 1;
  }
  if (!is_changed) return;
  out.append(text, kept_until, std::string::npos);
  text.swap(out);
}

void replace_with(std::string& text, const Regex& pattern, std::string_view replacement) {
  // No groups are asked for, and the replacement is appended literally: nothing in it is read as a
  // group reference.
  replace_each<0>(text, pattern, [&](std::string& out, auto&) { out.append(replacement); });
}

// The words of `text` (split at runs of White_Space) joined by single spaces.
void append_words(std::string& out, std::string_view text) {
  bool is_first = true;
  std::size_t at = 0;
  while (at < text.size()) {
    const text::Utf8Unit unit = text::read_utf8_unit(text, at);
    // Only a validly decoded code point can separate words; malformed bytes count as part of a
    // word and are copied unchanged.
    if (unit.is_valid && text::is_white_space(unit.code_point)) {
      at += unit.length;
      continue;
    }
    // The unit at this position is known not to be white space, so each word holds at least one
    // unit. For example, "  a \n b" gives "a b", without a space at either end.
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

// The mark holds no angle bracket, blank or newline, so the tag and spacing passes carry it
// through whole, even when the block sat inside a heading or a list item.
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
    // The last closing tag is taken, so an earlier one inside the code does not cut it short. The
    // offset found in the folded copy is applied to rest, which relies on folding keeping every
    // byte's position. Without a closing tag the whole inner text is used.
    const std::size_t close = text::fold_ascii(rest).rfind("</code>");
    if (close != std::string::npos) code = rest.substr(0, close);
  }
  // References must be decoded here, because decode_outside_blocks sees only the placeholder.
  // Newlines are then dropped from the end before spaces, so "x  \n\n" ends as "x"; leading blanks
  // stay, as indentation matters in code.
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
    // A blank line gets its newline but no marker: "a\n\nb" becomes "> a\n\n> b".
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
  // Source and alternative text are looked up separately, so their order in the tag does not
  // matter. A missing one is reset to empty here, so the output does not depend on what a failed
  // search leaves in the array.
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
  // The bound includes text.size(): when the text ends with a placeholder, one more round handles
  // an empty segment, finds no mark and leaves the loop.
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
    // The placeholder is copied with both its NULs, since restore_blocks needs the pair to find it
    // again.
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
    // blocks.size() stands for "no such block": unless a valid index replaces it, the marked text
    // is copied back as it was.
    std::size_t index = blocks.size();
    if (inside.starts_with(kBlockMark)) {
      const std::string_view digits = inside.substr(kBlockMark.size());
      // At most 18 digits reach stoull, which always fit in 64 bits, so the conversion cannot
      // throw for being out of range.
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

// Tags go before the words are joined, so the blanks left around them fold into one. References
// are not decoded here; html_to_markdown does that later for the whole text.
std::string collapse_whitespace(std::string_view html) {
  std::string text(html);
  replace_with(text, patterns().tag, "");
  std::string out;
  append_words(out, text);
  return out;
}

std::string render_markdown_list(std::string_view body, bool ordered) {
  std::string out = "\n\n";
  std::uint32_t counter = 1;
  std::array<std::string_view, 1> item{};
  const Regex& list_item = patterns().list_item;
  for (std::size_t from = 0; from <= body.size();) {
    const std::optional<regex::Match> match = list_item.find_groups_at(body, from, item);
    if (!match) break;
    from = match->end;
    const std::string text = collapse_whitespace(text::trim(item[0]));
    // An empty item is skipped before the counter moves, so the numbering has no gaps: items "a",
    // "" and "b" give "1. a" and "2. b". Text of the body outside the items is not carried over.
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
  // The first title element decides. One with no text gives an empty string, while nullopt means
  // that no element matched.
  if (!patterns().title.find_groups_at(html, 0, content)) return std::nullopt;
  std::string words;
  append_words(words, content[0]);
  // Decoding comes after the words are joined, so white space written as a reference, such as a
  // non-breaking space, is not collapsed.
  return html::decode_html_entities(words);
}

std::string html_to_markdown(std::string_view html, bool strip_boilerplate) {
  const Patterns& compiled = patterns();
  std::string text;
  text.reserve(html.size());
  for (const char byte : html) {
    if (byte != '\0') text.push_back(byte);
  }

  // These go with their content, ahead of the other passes: the final tag pass removes only the
  // tags and would leave script and style text in the result.
  replace_with(text, compiled.script, "");
  replace_with(text, compiled.style, "");
  replace_with(text, compiled.comment, "");
  if (strip_boilerplate) {
    for (const Regex& element : compiled.boilerplate) replace_with(text, element, "");
  }

  std::vector<std::string> blocks;
  // Code is set aside before the other rewrites, so that markup inside it is not turned into
  // Markdown and its spacing is not collapsed.
  replace_each<1>(text, compiled.pre, [&](std::string& out, const auto& groups) {
    out.append("\n\n");
    // The size before the push is the index that this block is about to get, so the placeholder
    // must be written first.
    append_placeholder(out, blocks.size());
    out.append("\n\n");
    blocks.push_back(fenced_block(groups[0]));
  });

  // Level 3, for instance, writes three hash signs. Headings and lists run before the inline
  // passes and strip the tags inside them, so bold text or a link within a heading comes out as
  // plain words.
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
    // Markdown does not read the asterisks as emphasis when a blank stands just inside them, hence
    // the trim.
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
    // A label can be empty once its tags are gone, as with a link around just an image: images are
    // rewritten only after links. The address then serves as the label, so the link stays visible.
    out.append(label.empty() ? href : std::string_view(label));
    out.append("](");
    out.append(href);
    out.push_back(')');
  });
  replace_each<1>(text, compiled.image, [](std::string& out, const auto& groups) { rewrite_image(out, groups[0]); });
  replace_each<1>(text, compiled.quote, [](std::string& out, const auto& groups) { rewrite_quote(out, groups[0]); });
  replace_with(text, compiled.rule, "\n\n---\n\n");
  // A backslash before the newline is Markdown's hard line break; unlike the form with trailing
  // spaces, it survives trim_line_ends.
  replace_with(text, compiled.line_break, "\\\n");
  replace_with(text, compiled.paragraph_start, "\n\n");
  replace_with(text, compiled.paragraph_end, "\n\n");
  replace_with(text, compiled.division, "\n");
  replace_with(text, compiled.span, "");
  // The title must go with its text before the tag pass, which would otherwise leave the words in
  // the body.
  replace_with(text, compiled.title, "");
  replace_with(text, compiled.tag, "");

  // Decoding has to follow the tag pass: an escaped "&lt;b&gt;" becomes literal text here, and
  // decoded any earlier it would be removed as a tag.
  text = decode_outside_blocks(text);
  replace_with(text, compiled.space_run, " ");
  // Trimming turns lines of blanks alone into empty ones, so that the next pass sees the newlines
  // as one run and reduces it to a single blank line.
  text = trim_line_ends(text);
  replace_with(text, compiled.blank_lines, "\n\n");
  // Blocks return after all the spacing passes, which keeps the indentation and blank lines inside
  // code. The final trim cannot reach into them, since a block begins and ends with its fence.
  text = restore_blocks(text, blocks);
  return std::string(text::trim(text));
}

}  // namespace tarnwick::loaders
