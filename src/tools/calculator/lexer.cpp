/*
 * Cuts an expression text into tokens, one per call of next(), which skips blanks and picks a
 * reader by the first character. Each reader starts with at_ on its first character and leaves it
 * just past the token, so the next call resumes there. Spellings are slices of the text, while
 * string literals also carry their decoded contents. Text that forms no token throws
 * EvaluationError.
 */
#include "lexer.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "tarnwick/text/boundaries.hpp"
#include "tarnwick/tools/calculator/expression.hpp"

namespace tarnwick::tools::calculator {
namespace {

// Plain ranges do not depend on the locale and are false for bytes from 0x80 up, where
// std::isdigit would need a cast first. A non-ASCII letter outside a string therefore ends up in
// operator_token() and is rejected.
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_word_start(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_word(char c) noexcept { return is_word_start(c) || is_digit(c); }
bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// Indexed by the enumerator's value, so the texts must stay in the order in which Op declares its
// members, and a new operator needs its entry at the same place.
std::string_view op_text(Op op) noexcept {
  static constexpr std::array<std::string_view, 17> kTexts = {
      "", "+", "-", "*", "/", "%", "^", "==", "!=", "<", ">", "<=", ">=", "&&", "||", "!", "=",
  };
  return kTexts[static_cast<std::size_t>(op)];
}

Token Lexer::next() {
  while (at_ < text_.size() && is_blank(text_[at_])) ++at_;
  // at_ stays at the end, so further calls keep returning this default token.
  if (at_ >= text_.size()) return Token{};
  const std::size_t start = at_;
  const char c = text_[at_];
  if (is_digit(c)) return number(start);
  if (c == '"') return string_literal(start);
  if (is_word_start(c)) return word(start);
  Token token;
  switch (c) {
    case '(':
      token.kind = TokenKind::kOpenParen;
      break;
    case ')':
      token.kind = TokenKind::kCloseParen;
      break;
    case ',':
      token.kind = TokenKind::kComma;
      break;
    case ';':
      token.kind = TokenKind::kSemicolon;
      break;
    default:
      // operator_token() moves at_ by its own length, so it must return before the single step
      // below.
      return operator_token(start);
  }
  ++at_;
  token.spelling = text_.substr(start, 1);
  return token;
}

// A sign is never part of the number: -5 is an operator and then 5. In 2.5e-3 the digits, the
// fraction and the exponent are taken in turn, giving the float 0.0025.
Token Lexer::number(std::size_t start) {
  bool is_float = false;
  while (at_ < text_.size() && is_digit(text_[at_])) ++at_;
  if (at_ + 1 < text_.size() && text_[at_] == '.' && is_digit(text_[at_ + 1])) {
    is_float = true;
    ++at_;
    while (at_ < text_.size() && is_digit(text_[at_])) ++at_;
  } else if (at_ < text_.size() && text_[at_] == '.') {
    // "1." reads as the float 1.0, as most calculators take it.
    is_float = true;
    ++at_;
  }
  if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
    // Looks ahead without moving at_, which advances only once a digit is found. In "2e+" it stays
    // on the "e", and the check below reports `2e`.
    std::size_t exponent = at_ + 1;
    if (exponent < text_.size() && (text_[exponent] == '+' || text_[exponent] == '-')) ++exponent;
    if (exponent < text_.size() && is_digit(text_[exponent])) {
      is_float = true;
      at_ = exponent;
      while (at_ < text_.size() && is_digit(text_[at_])) ++at_;
    }
  }
  // Without this, "12abc" would split into a number and a name. The message includes the first
  // offending character, here `12a`.
  if (at_ < text_.size() && is_word(text_[at_])) {
    throw EvaluationError(fmt::format("malformed number starting `{}`", text_.substr(start, at_ + 1 - start)));
  }
  Token token;
  token.spelling = text_.substr(start, at_ - start);
  if (!is_float) {
    // The spelling holds digits only, so the one way to fail is a value out of range:
    // 9223372036854775808, one past the largest 64-bit integer, goes on to the float path.
    const auto [end, error] =
        std::from_chars(token.spelling.data(), token.spelling.data() + token.spelling.size(), token.integer);
    if (error == std::errc{}) {
      token.kind = TokenKind::kInteger;
      return token;
    }
    // Digits beyond the integer range read as the nearest float.
  }
  // strtod needs a terminating NUL, which a slice of the text lacks, hence the copy. A literal too
  // large for a double, such as 1e999, becomes infinity.
  const std::string digits(token.spelling);
  token.floating = std::strtod(digits.c_str(), nullptr);
  token.kind = TokenKind::kFloat;
  return token;
}

// text receives the decoded contents and spelling the raw source with its quotation marks: "a\"b"
// has three characters in text and six in spelling. Other bytes, line breaks included, are copied
// as they are.
Token Lexer::string_literal(std::size_t start) {
  Token token;
  token.kind = TokenKind::kString;
  ++at_;  // the opening quotation mark
  for (;;) {
    if (at_ >= text_.size()) throw EvaluationError("unterminated string literal");
    const char c = text_[at_++];
    if (c == '"') break;
    if (c != '\\') {
      token.text.push_back(c);
      continue;
    }
    if (at_ >= text_.size()) throw EvaluationError("unterminated string literal");
    const char escaped = text_[at_++];
    switch (escaped) {
      case '"':
      case '\\':
        token.text.push_back(escaped);
        break;
      case 'n':
        token.text.push_back('\n');
        break;
      case 't':
        token.text.push_back('\t');
        break;
      default:
        throw EvaluationError(fmt::format("bad escape sequence `\\{}` in a string literal", escaped));
    }
  }
  token.spelling = text_.substr(start, at_ - start);
  return token;
}

// A "::" is taken only when a name can start after it. In "math::1" the word ends at "math", and
// the colon fails as the next token.
Token Lexer::word(std::size_t start) {
  for (;;) {
    while (at_ < text_.size() && is_word(text_[at_])) ++at_;
    // "math::sqrt": a segment after "::" belongs to the name.
    if (at_ + 2 < text_.size() && text_[at_] == ':' && text_[at_ + 1] == ':' && is_word_start(text_[at_ + 2])) {
      at_ += 2;
      continue;
    }
    break;
  }
  Token token;
  token.spelling = text_.substr(start, at_ - start);
  // The whole spelling is compared, so "truest" and "true::x" remain identifiers.
  if (token.spelling == "true" || token.spelling == "false") {
    token.kind = TokenKind::kBoolean;
    token.boolean = token.spelling == "true";
    return token;
  }
  token.kind = TokenKind::kIdentifier;
  return token;
}

Token Lexer::operator_token(std::size_t start) {
  const std::string_view rest = text_.substr(start);
  // The NUL stands in at the end of the text and matches none of the second characters tested
  // below.
  const char next = rest.size() > 1 ? rest[1] : '\0';
  Token token;
  token.kind = TokenKind::kOperator;
  std::size_t length = 1;
  switch (rest.front()) {
    case '+': token.op = Op::kAdd; break;
    case '-': token.op = Op::kSub; break;
    case '*': token.op = Op::kMul; break;
    case '/': token.op = Op::kDiv; break;
    case '%': token.op = Op::kRem; break;
    case '^': token.op = Op::kPow; break;
    // The comma expression sets the length to 2 and then yields the two-character operator.
    case '<': token.op = next == '=' ? (length = 2, Op::kLe) : Op::kLt; break;
    case '>': token.op = next == '=' ? (length = 2, Op::kGe) : Op::kGt; break;
    case '!': token.op = next == '=' ? (length = 2, Op::kNe) : Op::kNot; break;
    case '=': token.op = next == '=' ? (length = 2, Op::kEq) : Op::kAssign; break;
    case '&':
    case '|':
      // A lone & or | leaves op at kNone and is rejected below.
      if (next == rest.front()) {
        token.op = rest.front() == '&' ? Op::kAnd : Op::kOr;
        length = 2;
      }
      break;
    default:
      break;
  }
  if (token.op == Op::kNone) {
    // One whole UTF-8 character in the message, never half of one.
    throw EvaluationError(fmt::format("unexpected character `{}`", rest.substr(0, text::next_boundary(rest, 0))));
  }
  // An arithmetic or logical operator followed by "=" is an assignment: +=, &&=, ...
  const bool is_compound = token.op != Op::kEq && token.op != Op::kNe && token.op != Op::kLt &&
                           token.op != Op::kGt && token.op != Op::kLe && token.op != Op::kGe &&
                           token.op != Op::kNot && token.op != Op::kAssign;
  // For "+=" length grows from 1 to 2, for "&&=" from 2 to 3. Both become kAssign, which the
  // evaluator answers with its assignment error instead of a complaint about a stray "=".
  if (is_compound && length < rest.size() && rest[length] == '=') {
    token.op = Op::kAssign;
    ++length;
  }
  at_ += length;
  token.spelling = rest.substr(0, length);
  return token;
}

}  // namespace tarnwick::tools::calculator
