// The tokens of the calculator's language, read one at a time from the text.
// Private to the component.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::tools::calculator {

// The operators, told apart once by the lexer so that the reader and the
// operations switch on a number instead of comparing texts.
enum class Op : std::uint8_t {
  kNone,
  kAdd, kSub, kMul, kDiv, kRem, kPow,
  kEq, kNe, kLt, kGt, kLe, kGe,
  kAnd, kOr, kNot,
  kAssign,  // =, +=, -=, *=, /=, %=, ^=, &&=, ||=: all refused alike
};

// The operator as messages write it ("+", "<=", "=" for every assignment).
std::string_view op_text(Op op) noexcept;

enum class TokenKind {
  kEnd,
  kInteger,
  kFloat,
  kString,      // `text` holds the decoded value
  kIdentifier,  // names (`spelling`), `::` segments included; true and false are kBoolean
  kBoolean,
  kOperator,    // `op` tells which; `spelling` holds it as written
  kOpenParen,
  kCloseParen,
  kComma,
  kSemicolon,
};

struct Token {
  TokenKind kind = TokenKind::kEnd;
  std::string_view spelling;  // as written in the text
  Op op = Op::kNone;
  std::string text;           // a string literal's value
  std::int64_t integer = 0;
  double floating = 0;
  bool boolean = false;
};

class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  // The next token; kEnd at the end (and on every later call). Throws
  // EvaluationError for a character the language has no use for, an
  // unterminated string literal or a bad escape sequence.
  Token next();

 private:
  Token number(std::size_t start);
  Token string_literal(std::size_t start);
  Token word(std::size_t start);
  Token operator_token(std::size_t start);

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace tarnwick::tools::calculator
