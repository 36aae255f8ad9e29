// Reading the text signatures that open every docstring: "add($self, a, b=1)"
// followed by "\n--\n\n" and the prose. The same constexpr parser checks each
// declaration at compile time and builds the argument tables at run time, so
// the parameter names and defaults are written once, in the docstring.
// Pure C++: no Python objects, usable in constant evaluation.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace tarnwick::py {

// What stands after "=" in a parameter, or kRequired when nothing does.
enum class DefaultKind { kRequired, kNone, kTrue, kFalse, kInteger, kFloat, kString, kEllipsis };

struct TextParameter {
  std::string_view name;
  DefaultKind default_kind = DefaultKind::kRequired;
  std::string_view default_text;  // the literal as written; a string's text without its quotes
};

// The longest parameter list a declaration may have; the widest constructor has 13.
inline constexpr std::size_t kMaxParameters = 24;

// The marker that separates a text signature from the prose.
inline constexpr std::string_view kSignatureMarker = "\n--\n\n";

struct TextSignature {
  std::array<TextParameter, kMaxParameters> parameters{};
  std::size_t count = 0;     // parameters, not counting "$self"
  std::size_t required = 0;  // leading parameters without a default
  std::size_t positional_only = 0;  // leading parameters before a "/": never given by keyword
  bool has_self = false;
};

// Why a text signature was refused; kOk when it was not.
enum class SignatureFault {
  kOk,
  kNoOpeningParenthesis,
  kNoClosingParenthesis,
  kBadParameterName,
  kBadDefault,
  kRequiredAfterDefault,
  kSelfNotFirst,
  kTooManyParameters,
  kDuplicateName,
  kMisplacedSlash,  // a "/" first, after "$self" alone, or twice
};

namespace text_signature_internal {

constexpr bool is_identifier_start(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_identifier_char(char c) { return is_identifier_start(c) || (c >= '0' && c <= '9'); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr bool is_identifier(std::string_view text) {
  if (text.empty() || !is_identifier_start(text[0])) return false;
  for (char c : text) {
    if (!is_identifier_char(c)) return false;
  }
  return true;
}

// Python literals a default may be: None, True, False, ..., a decimal integer,
// a float with a decimal point (or exponent) and a double-quoted string.
constexpr bool classify_default(std::string_view text, TextParameter& parameter) {
  parameter.default_text = text;
  if (text == "None") return parameter.default_kind = DefaultKind::kNone, true;
  if (text == "True") return parameter.default_kind = DefaultKind::kTrue, true;
  if (text == "False") return parameter.default_kind = DefaultKind::kFalse, true;
  if (text == "...") return parameter.default_kind = DefaultKind::kEllipsis, true;
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    const std::string_view inner = text.substr(1, text.size() - 2);
    for (char c : inner) {
      if (c == '"' || c == '\\') return false;  // no escapes: the text is taken as it stands
    }
    parameter.default_text = inner;
    parameter.default_kind = DefaultKind::kString;
    return true;
  }
  std::size_t index = text.starts_with('-') ? 1 : 0;
  bool digits = false;
  bool fraction = false;
  while (index < text.size() && is_digit(text[index])) digits = true, ++index;
  if (index < text.size() && text[index] == '.') {
    fraction = true;
    ++index;
    while (index < text.size() && is_digit(text[index])) ++index;
  }
  if (digits && index < text.size() && (text[index] == 'e' || text[index] == 'E')) {
    fraction = true;
    ++index;
    if (index < text.size() && (text[index] == '+' || text[index] == '-')) ++index;
    bool exponent_digits = false;
    while (index < text.size() && is_digit(text[index])) exponent_digits = true, ++index;
    if (!exponent_digits) return false;
  }
  if (!digits || index != text.size()) return false;
  parameter.default_kind = fraction ? DefaultKind::kFloat : DefaultKind::kInteger;
  return true;
}

}  // namespace text_signature_internal

// Parses "(a, b=1)" (the parentheses included, nothing around them) into
// `out`. Parameters are separated by a comma and one blank; "$self" may only
// come first; a "/" after one or more parameters makes those positional-only.
// Returns kOk, or the first fault met.
constexpr SignatureFault parse_parameter_list(std::string_view text, TextSignature& out) {
  using namespace text_signature_internal;
  out = TextSignature{};
  if (!text.starts_with('(')) return SignatureFault::kNoOpeningParenthesis;
  if (!text.ends_with(')')) return SignatureFault::kNoClosingParenthesis;
  std::string_view rest = text.substr(1, text.size() - 2);
  bool first = true;
  bool seen_default = false;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(", ");
    const std::string_view item = comma == std::string_view::npos ? rest : rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
    if (comma != std::string_view::npos && rest.empty()) return SignatureFault::kBadParameterName;
    if (item == "$self") {
      if (!first) return SignatureFault::kSelfNotFirst;
      out.has_self = true;
      first = false;
      continue;
    }
    first = false;
    if (item == "/") {
      if (out.count == 0 || out.positional_only != 0) return SignatureFault::kMisplacedSlash;
      out.positional_only = out.count;
      continue;
    }
    if (out.count == kMaxParameters) return SignatureFault::kTooManyParameters;
    TextParameter& parameter = out.parameters[out.count];
    const std::size_t equals = item.find('=');
    parameter.name = item.substr(0, equals);
    if (!is_identifier(parameter.name)) return SignatureFault::kBadParameterName;
    for (std::size_t index = 0; index < out.count; ++index) {
      if (out.parameters[index].name == parameter.name) return SignatureFault::kDuplicateName;
    }
    if (equals == std::string_view::npos) {
      if (seen_default) return SignatureFault::kRequiredAfterDefault;
      ++out.required;
    } else {
      if (!classify_default(item.substr(equals + 1), parameter)) return SignatureFault::kBadDefault;
      seen_default = true;
    }
    ++out.count;
  }
  return SignatureFault::kOk;
}

// Splits a docstring "name(sig)\n--\n\nprose" into its parameter list "(sig)".
// Returns an empty view when the docstring does not begin with `name` and a
// parameter list closed by the marker.
constexpr std::string_view signature_of_docstring(std::string_view docstring, std::string_view name) {
  if (!docstring.starts_with(name) || docstring.size() <= name.size() || docstring[name.size()] != '(') return {};
  const std::size_t marker = docstring.find(kSignatureMarker);
  if (marker == std::string_view::npos || docstring[marker - 1] != ')') return {};
  const std::string_view list = docstring.substr(name.size(), marker - name.size());
  if (list.find('\n') != std::string_view::npos) return {};
  return list;
}

}  // namespace tarnwick::py
