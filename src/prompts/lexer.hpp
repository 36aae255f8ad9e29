// The lexer of the template language: the tokens of one tag, read on demand
// by the parser (which cuts the source into text and tags itself). Short
// token texts are packed into one integer, so that the many keyword and
// operator tests of the descent compare integers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::prompts::internal {

enum class Tok : std::uint8_t { kEof, kTagEnd, kName, kString, kInteger, kFloat, kOperator };

constexpr std::uint64_t pack(std::string_view text) {
  if (text.size() > 7) return 0;
  std::uint64_t code = text.size();
  for (std::size_t index = 0; index < text.size(); ++index) {
    code |= static_cast<std::uint64_t>(static_cast<unsigned char>(text[index])) << (8 * (index + 1));
  }
  return code;
}

struct Token {
  Tok kind = Tok::kEof;
  std::uint64_t code = 0;  // pack(text)
  std::size_t offset = 0;
  std::string_view text;  // raw text; for operators the operator
  std::string value;      // a string literal, decoded
  std::int64_t integer = 0;
  double number = 0;
  bool strips = false;    // a tag end with '-'
};

inline bool is_space(char byte) {
  return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r' || byte == '\f' || byte == '\v';
}

class Lexer {
 public:
  // Throws TemplateError placed at `offset` of the source.
  [[noreturn]] void fail(std::string message, std::size_t offset) const;

 protected:
  // Reads the next token of the current tag into tok_.
  void advance() {
    lex();
    tok_.code = pack(tok_.text);
  }
  bool is_name(std::string_view name) const { return tok_.kind == Tok::kName && tok_.code == pack(name); }
  bool is_operator(std::string_view op) const { return tok_.kind == Tok::kOperator && tok_.code == pack(op); }
  static bool is_keyword(std::string_view name) {
    const std::uint64_t code = pack(name);
    return code == pack("and") || code == pack("or") || code == pack("not") || code == pack("in") ||
           code == pack("is") || code == pack("if") || code == pack("else");
  }
  static std::string describe(const Token& token);

  std::string_view name_;
  std::string_view src_;
  std::size_t pos_ = 0;
  std::size_t balance_ = 0;  // open brackets: a tag end inside them is not one
  Token tok_;

 private:
  void lex();
  void lex_number(std::string_view rest);
  void lex_string(std::string_view rest);
};

}  // namespace tarnwick::prompts::internal
