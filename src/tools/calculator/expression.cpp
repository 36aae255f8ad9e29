#include "tarnwick/tools/calculator/expression.hpp"

#include <utility>

#include <fmt/format.h>

#include "lexer.hpp"
#include "operations.hpp"

namespace tarnwick::tools::calculator {
namespace {

// Binding strength of the binary operators, loosest first; 0 for a token
// that is no binary operator. ^ binds tighter than unary minus (-2^2 is -4)
// and groups to the right.
int binding_of(const Token& token) noexcept {
  if (token.kind != TokenKind::kOperator) return 0;
  switch (token.op) {
    case Op::kOr:
      return 1;
    case Op::kAnd:
      return 2;
    case Op::kEq:
    case Op::kNe:
    case Op::kLt:
    case Op::kGt:
    case Op::kLe:
    case Op::kGe:
      return 3;
    case Op::kAdd:
    case Op::kSub:
      return 4;
    case Op::kMul:
    case Op::kDiv:
    case Op::kRem:
      return 5;
    default:
      return 0;
  }
}

bool is_assignment(const Token& token) noexcept { return token.kind == TokenKind::kOperator && token.op == Op::kAssign; }

// A recursive-descent reader that computes each value as it reads it: there
// is no tree, so a text costs one pass. Every recursion goes through a
// NestingGuard, so hostile nesting ends with an error, not a stack overflow.
class Evaluator {
 public:
  explicit Evaluator(std::string_view text) : lexer_(text) { advance(); }

  Value sequence() {
    Value last = statement();
    while (current_.kind == TokenKind::kSemicolon) {
      advance();
      last = statement();
    }
    return last;
  }

  void expect_end() {
    if (current_.kind == TokenKind::kCloseParen) throw EvaluationError("unbalanced parentheses: unmatched `)`");
    if (current_.kind != TokenKind::kEnd) unexpected();
  }

 private:
  struct NestingGuard {
    explicit NestingGuard(std::size_t& depth) : depth_(depth) {
      if (++depth_ > kMaxNesting) {
        throw EvaluationError(fmt::format("expression nested too deeply (more than {} levels)", kMaxNesting));
      }
    }
    ~NestingGuard() { --depth_; }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;
    std::size_t& depth_;
  };

  void advance() { current_ = lexer_.next(); }

  [[noreturn]] void unexpected() const {
    if (current_.kind == TokenKind::kEnd) throw EvaluationError("unexpected end of expression");
    throw EvaluationError(fmt::format("unexpected `{}`", current_.spelling));
  }

  bool ends_statement() const noexcept {
    return current_.kind == TokenKind::kEnd || current_.kind == TokenKind::kSemicolon ||
           current_.kind == TokenKind::kCloseParen;
  }

  // An empty statement is the empty value; values separated by commas are a tuple.
  Value statement() {
    if (ends_statement()) return Value{};
    Value first = expression();
    if (current_.kind != TokenKind::kComma) return first;
    Tuple elements;
    elements.push_back(std::move(first));
    while (current_.kind == TokenKind::kComma) {
      advance();
      elements.push_back(expression());
    }
    return Value{std::move(elements)};
  }

  Value expression() {
    Value value = binary(1);
    if (is_assignment(current_)) throw EvaluationError("Cannot manipulate context");
    return value;
  }

  // Operators of at least `min_binding`, grouped to the left.
  Value binary(int min_binding) {
    Value left = unary();
    for (;;) {
      const int binding = binding_of(current_);
      if (binding == 0 || binding < min_binding) return left;
      const Op op = current_.op;
      advance();
      const NestingGuard guard(depth_);
      Value right = binary(binding + 1);
      left = apply_binary(op, std::move(left), std::move(right));
    }
  }

  Value unary() {
    const NestingGuard guard(depth_);
    if (current_.kind == TokenKind::kOperator && (current_.op == Op::kSub || current_.op == Op::kNot)) {
      const Op op = current_.op;
      advance();
      return apply_unary(op, unary());
    }
    return power();
  }

  Value power() {
    Value base = primary();
    if (current_.kind != TokenKind::kOperator || current_.op != Op::kPow) return base;
    advance();
    Value exponent = unary();  // 2^-1, and 2^3^2 as 2^(3^2)
    return apply_binary(Op::kPow, std::move(base), std::move(exponent));
  }

  Value primary() {
    Value value = atom();
    // "2(3)", "(1)(2)": nothing here takes an argument on its right.
    if (current_.kind == TokenKind::kOpenParen) {
      throw EvaluationError("unexpected `(`: a value cannot be called");
    }
    return value;
  }

  // Takes what it needs of the current token before moving past it; names
  // stay views into the text, which outlives the reader.
  Value atom() {
    switch (current_.kind) {
      case TokenKind::kInteger: {
        const std::int64_t value = current_.integer;
        advance();
        return Value{value};
      }
      case TokenKind::kFloat: {
        const double value = current_.floating;
        advance();
        return Value{value};
      }
      case TokenKind::kBoolean: {
        const bool value = current_.boolean;
        advance();
        return Value{value};
      }
      case TokenKind::kString: {
        std::string value = std::move(current_.text);
        advance();
        return Value{std::move(value)};
      }
      case TokenKind::kIdentifier: {
        const std::string_view name = current_.spelling;
        advance();
        if (current_.kind == TokenKind::kOpenParen) return call(name);
        if (is_assignment(current_)) throw EvaluationError("Cannot manipulate context");
        throw EvaluationError(fmt::format("unknown name `{}`: there are no variables", name));
      }
      case TokenKind::kOpenParen: {
        advance();
        Value inner = sequence();
        close_paren();
        return inner;
      }
      default:
        unexpected();
    }
  }

  Value call(std::string_view name) {
    advance();  // "("
    Tuple arguments;
    if (current_.kind != TokenKind::kCloseParen) {
      arguments.push_back(expression());
      while (current_.kind == TokenKind::kComma) {
        advance();
        arguments.push_back(expression());
      }
    }
    close_paren();
    return call_function(name, arguments);
  }

  void close_paren() {
    if (current_.kind == TokenKind::kCloseParen) {
      advance();
      return;
    }
    if (current_.kind == TokenKind::kEnd) throw EvaluationError("unbalanced parentheses: missing `)`");
    unexpected();
  }

  Lexer lexer_;
  Token current_;
  std::size_t depth_ = 0;
};

}  // namespace

Value evaluate(std::string_view text) {
  if (text.size() > kMaxExpressionBytes) {
    throw EvaluationError(
        fmt::format("expression too long ({} bytes; at most {})", text.size(), kMaxExpressionBytes));
  }
  Evaluator evaluator(text);
  Value value = evaluator.sequence();
  evaluator.expect_end();
  return value;
}

}  // namespace tarnwick::tools::calculator
