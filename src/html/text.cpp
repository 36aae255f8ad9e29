#include "tarnwick/html/text.hpp"

#include <array>
#include <cstdint>

#include "tarnwick/html/passes.hpp"
#include "tarnwick/runtime/wait.hpp"
#include "tarnwick/text/text_rules.hpp"
#include "tarnwick/text/utf8.hpp"

namespace tarnwick::html {
namespace {

constexpr std::array<std::string_view, 4> kBoilerplateElements = {"nav", "header", "footer", "aside"};
constexpr std::array<std::string_view, 13> kBlockTags = {"br", "p",  "div", "li", "h1",      "h2",     "h3",
                                                        "h4", "h5", "h6",  "tr", "section", "article"};

bool is_space_or_tab(char byte) { return byte == ' ' || byte == '\t'; }

// A Unicode scalar value from the digits of a numeric reference, or nullopt
// (not 32 bits, or not a scalar value).
std::optional<char32_t> scalar_value(std::string_view digits, std::uint32_t base) {
  std::uint64_t value = 0;
  for (const char digit : digits) {
    std::uint32_t digit_value = 0;
    if (digit >= '0' && digit <= '9') {
      digit_value = static_cast<std::uint32_t>(digit - '0');
    } else if (digit >= 'a' && digit <= 'f') {
      digit_value = static_cast<std::uint32_t>(digit - 'a' + 10);
    } else {
      digit_value = static_cast<std::uint32_t>(digit - 'A' + 10);
    }
    value = value * base + digit_value;
    if (value > 0xFFFF'FFFFull) return std::nullopt;
  }
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(value);
}

bool is_hex_digit(char byte) {
  return (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'f') || (byte >= 'A' && byte <= 'F');
}

struct NamedReference {
  std::string_view name;  // between "&" and ";"
  std::string_view text;
};
constexpr std::array<NamedReference, 6> kNamedReferences = {{
    {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", " "}}};

// The reference at `at` (an "&"): appends what it decodes to and returns its
// length, or returns 0 when none that decodes starts there.
std::size_t decode_reference_at(std::string_view text, std::size_t at, std::string& out) {
  const std::string_view rest = text.substr(at + 1);
  for (const NamedReference& reference : kNamedReferences) {
    if (rest.size() > reference.name.size() && rest.starts_with(reference.name) &&
        rest[reference.name.size()] == ';') {
      out.append(reference.text);
      return reference.name.size() + 2;
    }
  }
  if (rest.size() < 3 || rest[0] != '#') return 0;
  const bool is_hex = rest[1] == 'x';
  std::size_t end = is_hex ? 2 : 1;
  const std::size_t digits_begin = end;
  // Only ASCII digits can decode; a reference of other decimal digits never does.
  while (end < rest.size() && (is_hex ? is_hex_digit(rest[end]) : (rest[end] >= '0' && rest[end] <= '9'))) ++end;
  if (end == digits_begin || end >= rest.size() || rest[end] != ';') return 0;
  const std::optional<char32_t> value = scalar_value(rest.substr(digits_begin, end - digits_begin), is_hex ? 16 : 10);
  if (!value) return 0;
  text::append_utf8(out, *value);
  return end + 2;
}

}  // namespace

std::string html_to_text(std::string_view html, bool strip_boilerplate) {
  // Each pass reads the whole page: between passes, a long conversion (a
  // page of hundreds of megabytes) answers Ctrl-C.
  std::string text(html);
  remove_elements(text, "script");
  remove_elements(text, "style");
  runtime::cancellation_point();
  remove_comments(text);
  if (strip_boilerplate) {
    for (const std::string_view name : kBoilerplateElements) {
      remove_elements(text, name);
      runtime::cancellation_point();
    }
  }
  for (const std::string_view name : kBlockTags) {
    break_at_tags(text, name);
    runtime::cancellation_point();
  }
  drop_tags(text);
  runtime::cancellation_point();
  return normalize_whitespace(text);
}

std::string normalize_whitespace(std::string_view text) {
  // Runs of two or more spaces and tabs become one space.
  std::string collapsed;
  collapsed.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    if (!is_space_or_tab(text[at])) {
      const std::size_t next = text.find_first_of(" \t", at);
      const std::size_t end = next == std::string_view::npos ? text.size() : next;
      collapsed.append(text, at, end - at);
      at = end;
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && is_space_or_tab(text[end])) ++end;
    if (end - at >= 2) {
      collapsed += ' ';
    } else {
      collapsed += text[at];
    }
    at = end;
  }
  // Trimmed lines, at most one empty line in a row, nothing around the whole.
  std::string out;
  out.reserve(collapsed.size());
  std::size_t pending_breaks = 0;
  for (const std::string_view line : text::split_lines(collapsed)) {
    const std::string_view trimmed = text::trim(line);
    if (trimmed.empty()) {
      ++pending_breaks;
      continue;
    }
    if (!out.empty()) out.append(std::min<std::size_t>(pending_breaks + 1, 2), '\n');
    out.append(trimmed);
    pending_breaks = 0;
  }
  return out;
}

std::string decode_html_entities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t kept_until = 0;
  for (std::size_t at = text.find('&'); at != std::string_view::npos; at = text.find('&', at)) {
    out.append(text, kept_until, at - kept_until);
    const std::size_t length = decode_reference_at(text, at, out);
    if (length == 0) {
      out += '&';
      ++at;
    } else {
      at += length;
    }
    kept_until = at;
  }
  out.append(text, kept_until, std::string_view::npos);
  return out;
}

std::optional<std::string> html_document_title(std::string_view html) {
  const std::optional<Element> title = find_element(html, "title");
  if (!title) return std::nullopt;
  return decode_html_entities(
      normalize_whitespace(html.substr(title->content_begin, title->content_end - title->content_begin)));
}

}  // namespace tarnwick::html
