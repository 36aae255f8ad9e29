// The expression half of the parser: recursive descent over the tokens of
// a tag, from conditional expressions down to literals. Every level of
// recursion and every link of an operator or filter chain counts against
// kMaxNesting, so neither compiling nor rendering can exhaust the stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "ast.hpp"
#include "lexer.hpp"

namespace tarnwick::prompts::internal {

class ExpressionParser : protected Lexer {
 protected:
  struct Nest {
    explicit Nest(ExpressionParser& parser, std::size_t offset) : parser_(parser) {
      if (++parser_.depth_ > kMaxNesting) {
        parser_.fail(fmt::format("template nested deeper than {} levels", kMaxNesting), offset);
      }
    }
    ~Nest() { --parser_.depth_; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;
    ExpressionParser& parser_;
  };

  Expr* node(ExprKind kind, std::size_t offset) const;
  // Binary operators and filter chains are read in loops; each link adds a
  // level to the tree, which rendering walks recursively.
  void add_level(std::size_t& levels, std::size_t offset);
  Expr* parse_tuple_or_expression();
  Expr* parse_expression();
  Expr* parse_or();
  Expr* parse_and();
  Expr* parse_not();
  std::optional<CompareOp> compare_operator();
  Expr* parse_compare();
  Expr* binary(BinaryOp op, Expr* left, Expr* right, std::size_t offset);
  Expr* parse_math1();
  Expr* parse_concat();
  Expr* parse_math2();
  Expr* parse_pow();
  // A sign binds tighter than filters and tests, as in Jinja: `-3 | abs` is 3.
  Expr* parse_unary(bool with_filters = true);
  Expr* parse_filter(Expr* value);
  Expr* parse_test(Expr* value);
  // "(" args ")": positional arguments, then name=value keywords.
  void parse_arguments(Expr& call);
  Expr* parse_postfix(Expr* value);
  Expr* parse_subscript(Expr* value);
  Expr* parse_primary();
  Expr* parse_parenthesised();
  Expr* parse_sequence(ExprKind kind, std::string_view closer);
  Expr* parse_dict();

  std::shared_ptr<Template::Compiled> compiled_;
  std::size_t depth_ = 0;
  std::uint8_t* uses_ = nullptr;  // of the macro or call block being read
};

}  // namespace tarnwick::prompts::internal
