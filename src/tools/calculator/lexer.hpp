// The tokens of the calculator's language, read one at a time from the text.
// Private to the component.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::tools::calculator {

enum class TokenKind {
  kEnd,
  kInteger,
  kFloat,
  kString,      // `text` holds the decoded value
  kIdentifier,  // names, `::` segments included; true and false are kBoolean
  kBoolean,
  kOperator,    // `text` holds the operator as written: "+", "<=", "&&=", ...
  kOpenParen,
  kCloseParen,
  kComma,
  kSemicolon,
};

struct Token {
  TokenKind kind = TokenKind::kEnd;
  std::string_view spelling;  // as written in the text
  std::string text;           // a string literal's value, an identifier's name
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

// Whether an operator is one of the assignments (=, +=, ..., ||=).
bool is_assignment(std::string_view op) noexcept;

}  // namespace tarnwick::tools::calculator
