// The lexer: the tokens of a tag, numbers and string literals with their
// escapes, and the places of errors in the source.
#include "lexer.hpp"

#include <charconv>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "ast.hpp"
#include "tarnwick/text/boundaries.hpp"
#include "tarnwick/text/utf8.hpp"

namespace tarnwick::prompts {

// The text handed to the base has two forms: a line of 0 means that no place is known, so just the
// name is added. The base is built before the members, so `message` is still whole when it is
// formatted and is moved into message_ only afterwards.
TemplateError::TemplateError(std::string message, std::string name, std::size_t line, std::size_t column)
    : core::Error(core::ErrorKind::kTemplate, line > 0 ? fmt::format("{} at line {} column {} in {}", message, line,
                                                                     column, name)
                                                       : fmt::format("{} in {}", message, name)),
      message_(std::move(message)),
      line_(line),
      column_(column) {}

namespace internal {

std::pair<std::size_t, std::size_t> position_of(std::string_view source, std::size_t offset) {
  if (offset > source.size()) offset = source.size();
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t index = 0; index < offset; ++index) {
    const auto byte = static_cast<unsigned char>(source[index]);
    if (byte == '\n') {
      ++line;
      column = 1;
    } else if (!text::is_continuation_byte(source[index])) {
      ++column;
    }
  }
  return {line, column};
}

namespace {

// Any byte of a multi-byte UTF-8 character passes, so names in other scripts are read whole
// without being decoded.
bool is_name_start(char byte) {
  // Where plain char is signed, the test against 0x80 could not succeed without this cast.
  const auto value = static_cast<unsigned char>(byte);
  return (value >= 'a' && value <= 'z') || (value >= 'A' && value <= 'Z') || value == '_' || value >= 0x80;
}
bool is_name_char(char byte) { return is_name_start(byte) || (byte >= '0' && byte <= '9'); }

std::size_t utf8_length(std::string_view text) {
  return std::min(text::char_length(text[0]), text.size());
}

}  // namespace

// Tokens carry only byte offsets; the line and column are counted here, by a scan from the start
// of the source, once an error is certain.
void Lexer::fail(std::string message, std::size_t offset) const {
  const auto [line, column] = position_of(src_, offset);
  throw TemplateError(std::move(message), std::string(name_), line, column);
}

std::string Lexer::describe(const Token& token) {
  switch (token.kind) {
    case Tok::kEof: return "end of template";
    case Tok::kString: return "a string";
    default: return fmt::format("`{}`", token.text);
  }
}

// Fills tok_ except for its code, which advance() packs from the text afterwards. The order of the
// tests matters: a tag end comes before the operators, and two-byte operators before one-byte
// ones.
void Lexer::lex() {
  while (pos_ < src_.size() && is_space(src_[pos_])) ++pos_;
  tok_.kind = Tok::kEof;
  tok_.text = {};
  tok_.value.clear();
  tok_.strips = false;
  tok_.offset = pos_;
  if (pos_ >= src_.size()) {
    tok_.kind = Tok::kEof;
    return;
  }
  const std::string_view rest = src_.substr(pos_);
  // Inside open brackets `}}` is two closing braces. In `{{ {'a': {'b': 1}} }}` the balance is 2
  // at the first `}}`, so each brace is read as an operator, and only the last pair ends the tag.
  if (balance_ == 0 && (rest[0] == '}' || rest[0] == '%' || rest[0] == '-')) {
    for (const std::string_view closer : {std::string_view("}}"), std::string_view("%}")}) {
      if (rest.starts_with(closer)) {
        tok_.kind = Tok::kTagEnd;
        tok_.text = rest.substr(0, 2);
        // pos_ stays in front of the tag end, so another call reads the same token again until the
        // owner of pos_ moves it.
        return;
      }
      if (rest.size() >= 3 && rest[0] == '-' && rest.substr(1).starts_with(closer)) {
        tok_.kind = Tok::kTagEnd;
        tok_.strips = true;
        // The offset names the closer itself, one byte after the '-', while pos_ still stands on
        // the '-'.
        tok_.offset = pos_ + 1;
        tok_.text = rest.substr(1, 2);
        return;
      }
    }
  }
  const char first = rest[0];
  if (is_name_start(first)) {
    std::size_t length = 1;
    while (length < rest.size() && is_name_char(rest[length])) ++length;
    tok_.kind = Tok::kName;
    tok_.text = rest.substr(0, length);
    pos_ += length;
    return;
  }
  if (first >= '0' && first <= '9') {
    lex_number(rest);
    return;
  }
  if (first == '\'' || first == '"') {
    lex_string(rest);
    return;
  }
  // Tested before the single characters, or `//` would be read as two divisions. `!` is valid only
  // as part of `!=`.
  if (rest.size() >= 2) {
    const char second = rest[1];
    if ((first == '/' && second == '/') || (first == '*' && second == '*') ||
        (second == '=' && (first == '=' || first == '!' || first == '<' || first == '>'))) {
      tok_.kind = Tok::kOperator;
      tok_.text = rest.substr(0, 2);
      pos_ += 2;
      return;
    }
  }
  if (std::strchr("+-*/%~()[]{},.:|=<>", first) != nullptr) {
    tok_.kind = Tok::kOperator;
    tok_.text = rest.substr(0, 1);
    if (first == '(' || first == '[' || first == '{') ++balance_;
    // balance_ is unsigned, so a stray closing bracket must leave it at 0 instead of wrapping it
    // round.
    if ((first == ')' || first == ']' || first == '}') && balance_ > 0) --balance_;
    pos_ += 1;
    return;
  }
  fail(fmt::format("unexpected character `{}`", rest.substr(0, utf8_length(rest))), pos_);
}

// Collects the digits without their underscores for conversion, while the token text keeps the
// source form: `1_000.5e-3` is converted from "1000.5e-3".
void Lexer::lex_number(std::string_view rest) {
  std::size_t length = 0;
  std::string digits;
  auto take_digits = [&] {
    while (length < rest.size() && ((rest[length] >= '0' && rest[length] <= '9') || rest[length] == '_')) {
      if (rest[length] != '_') digits += rest[length];
      ++length;
    }
  };
  take_digits();
  bool is_float = false;
  // The dot belongs to the number only if a digit follows; otherwise it is left to be read as an
  // operator.
  if (length + 1 < rest.size() && rest[length] == '.' && rest[length + 1] >= '0' && rest[length + 1] <= '9') {
    is_float = true;
    digits += '.';
    ++length;
    take_digits();
  }
  if (length < rest.size() && (rest[length] == 'e' || rest[length] == 'E')) {
    // Looks past an optional sign before anything is taken, so `2em` stays the integer 2 followed
    // by the name `em`.
    std::size_t probe = length + 1;
    if (probe < rest.size() && (rest[probe] == '+' || rest[probe] == '-')) ++probe;
    if (probe < rest.size() && rest[probe] >= '0' && rest[probe] <= '9') {
      is_float = true;
      digits += 'e';
      digits.append(rest.substr(length + 1, probe - length - 1));
      length = probe;
      take_digits();
    }
  }
  tok_.text = rest.substr(0, length);
  if (is_float) {
    tok_.kind = Tok::kFloat;
    tok_.number = std::strtod(digits.c_str(), nullptr);
  } else {
    tok_.kind = Tok::kInteger;
    // A minus sign is a separate operator, so the largest literal is 9223372036854775807, even
    // after a '-'.
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), tok_.integer);
    if (error != std::errc{} || end != digits.data() + digits.size()) {
      fail(fmt::format("integer literal `{}` out of range", tok_.text), pos_);
    }
  }
  pos_ += length;
}

void Lexer::lex_string(std::string_view rest) {
  const char quote = rest[0];
  std::size_t index = 1;
  std::string value;
  while (true) {
    if (index >= rest.size()) fail("unterminated string", pos_);
    const char byte = rest[index];
    if (byte == quote) break;
    // A backslash as the very last byte is taken literally, and the next turn then reports the
    // unterminated string.
    if (byte != '\\' || index + 1 >= rest.size()) {
      value += byte;
      ++index;
      continue;
    }
    const char escaped = rest[index + 1];
    index += 2;
    switch (escaped) {
      case 'n': value += '\n'; break;
      case 't': value += '\t'; break;
      case 'r': value += '\r'; break;
      case '0': value += '\0'; break;
      case '\\': value += '\\'; break;
      case '\'': value += '\''; break;
      case '"': value += '"'; break;
      // An escaped newline adds nothing, so a literal can go on over several source lines.
      case '\n': break;
      case 'x':
      case 'u':
      case 'U': {
        const std::size_t width = escaped == 'x' ? 2 : escaped == 'u' ? 4 : 8;
        std::uint32_t code = 0;
        // Comparing the end pointer demands that every digit be hexadecimal, so `\x4g` fails.
        // Surrogates are refused because UTF-8 cannot encode them. `\x` also names a code point,
        // not a byte: `\xe9` adds the two bytes of é.
        if (index + width > rest.size() ||
            std::from_chars(rest.data() + index, rest.data() + index + width, code, 16).ptr !=
                rest.data() + index + width ||
            code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
          // The index is already past the escape letter, so two back is the backslash.
          fail("invalid escape in string", pos_ + index - 2);
        }
        text::append_utf8(value, static_cast<char32_t>(code));
        index += width;
        break;
      }
      default:
        // An unknown escape keeps its backslash, as in Python.
        value += '\\';
        value += escaped;
    }
  }
  tok_.kind = Tok::kString;
  tok_.text = rest.substr(0, index + 1);
  tok_.value = std::move(value);
  pos_ += index + 1;
}

}  // namespace internal
}  // namespace tarnwick::prompts
