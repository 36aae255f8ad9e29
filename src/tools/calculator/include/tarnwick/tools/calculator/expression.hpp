// The arithmetic expression language of the calculator tool: integers and
// floats kept apart (2 + 2 is the integer 4, 2.0 + 2 the float 4.0), booleans,
// strings in double quotes, tuples written with commas and sequences
// separated by semicolons (the value is the last one's), the operators
// + - * / % ^ (^ is always a float power), comparisons, ! && ||, and the
// built-in functions of the `math::` family and a few more (min, max, floor,
// ceil, round, len, if). There are no variables and nothing can be assigned:
// every assignment fails with "Cannot manipulate context".
//
// The text comes from a model, so evaluation is bounded: a text longer than
// kMaxExpressionBytes or nested deeper than kMaxNesting levels fails before
// anything runs, integer overflow and integer division or remainder by zero
// fail, and no value grows beyond what the text spells out.
//
//   Value value = evaluate("2 + 2 * 3");  // std::int64_t 8
//
// An evaluator of our own: no library at hand keeps integers and floats
// apart with checked overflow. It is one recursive-descent pass that
// computes as it reads.
//
// Thread safety: pure; any number of evaluations may run at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarnwick::tools::calculator {

inline constexpr std::size_t kMaxExpressionBytes = 65536;
inline constexpr std::size_t kMaxNesting = 128;

struct Value;
using Tuple = std::vector<Value>;
// The empty value (an empty text, a trailing semicolon).
struct Empty {
  friend bool operator==(Empty, Empty) = default;
};

struct Value {
  std::variant<Empty, std::int64_t, double, bool, std::string, Tuple> content;

  friend bool operator==(const Value&, const Value&) = default;
};

// A text the language does not accept, or a value it cannot compute; text()
// is the message the model reads after "calculator: ", whole (it may quote
// a NUL of the expression, where what() would end).
class EvaluationError : public std::runtime_error {
 public:
  explicit EvaluationError(const std::string& text) : std::runtime_error(text), text_(text) {}
  const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
};

// The value of `text`. Throws EvaluationError.
Value evaluate(std::string_view text);

}  // namespace tarnwick::tools::calculator
