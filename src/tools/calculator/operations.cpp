/*
 * Computes the calculator's operators and built-in functions on values that hold an int, a float,
 * a bool, a string, a tuple or nothing. apply_binary hands each operator to a helper for
 * arithmetic, equality, logic or ordering, and call_function searches two tables before it tries
 * the names handled one by one. Apart from powers, two integers stay integers with overflow
 * checked, while a float on either side turns both into doubles. A wrong kind, a wrong argument
 * count or an integer overflow throws EvaluationError.
 */
#include "operations.hpp"
#include "tarnwick/text/boundaries.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace tarnwick::tools::calculator {
namespace {

// Null when the value holds another kind. The pointer leads into `value` itself, so it must not
// outlive it.
const std::int64_t* as_integer(const Value& value) noexcept { return std::get_if<std::int64_t>(&value.content); }
const double* as_float(const Value& value) noexcept { return std::get_if<double>(&value.content); }
bool is_number(const Value& value) noexcept { return as_integer(value) != nullptr || as_float(value) != nullptr; }

// The value must be a number: any other kind would dereference a null pointer here, so callers
// check is_number first.
double to_double(const Value& value) noexcept {
  if (const std::int64_t* integer = as_integer(value)) return static_cast<double>(*integer);
  return *as_float(value);
}

// The argument's exact type picks the kind of the result. A plain int literal would be ambiguous
// between the three, hence std::int64_t{0} in arithmetic.
Value of(std::int64_t integer) { return Value{integer}; }
Value of(double floating) { return Value{floating}; }
Value of(bool boolean) { return Value{boolean}; }

[[noreturn]] void operand_error(std::string_view op, const Value& left, const Value& right) {
  throw EvaluationError(
      fmt::format("operator `{}` cannot take {} and {}", op, kind_name(left), kind_name(right)));
}

[[noreturn]] void overflow(std::string_view op, std::int64_t left, std::int64_t right) {
  throw EvaluationError(fmt::format("integer overflow in {} {} {}", left, op, right));
}

// Handles the six arithmetic operators; apply_binary has already taken string + string, so a
// string here is an error.
Value arithmetic(Op op, const Value& left, const Value& right) {
  const std::string_view text = op_text(op);
  if (!is_number(left) || !is_number(right)) operand_error(text, left, right);
  const std::int64_t* a = as_integer(left);
  const std::int64_t* b = as_integer(right);
  // A power is a float even for two integers: 2 ^ 3 gives 8.0. It must be taken before the integer
  // switch, whose default branch is the remainder.
  if (op == Op::kPow) return of(std::pow(to_double(left), to_double(right)));
  if (a != nullptr && b != nullptr) {
    std::int64_t result = 0;
    switch (op) {
      case Op::kAdd:
        // The builtin returns true when the exact sum does not fit. A plain signed addition that
        // overflows would be undefined behaviour.
        if (__builtin_add_overflow(*a, *b, &result)) overflow(text, *a, *b);
        return of(result);
      case Op::kSub:
        if (__builtin_sub_overflow(*a, *b, &result)) overflow(text, *a, *b);
        return of(result);
      case Op::kMul:
        if (__builtin_mul_overflow(*a, *b, &result)) overflow(text, *a, *b);
        return of(result);
      case Op::kDiv:
        if (*b == 0) throw EvaluationError(fmt::format("integer division by zero in {} / 0", *a));
        // The one quotient that does not fit: -9223372036854775808 / -1 would be one more than the
        // largest int64.
        if (*a == std::numeric_limits<std::int64_t>::min() && *b == -1) overflow(text, *a, *b);
        // Truncates toward zero, so -7 / 2 is -3, and the remainder below takes the sign of the
        // left operand: -7 % 2 is -1.
        return of(*a / *b);
      default:  // kRem
        if (*b == 0) throw EvaluationError(fmt::format("integer remainder by zero in {} % 0", *a));
        if (*b == -1) return of(std::int64_t{0});  // min % -1 overflows in hardware; the remainder is 0
        return of(*a % *b);
    }
  }
  // At least one side is a float from here on: 1 / 2.0 gives 0.5. Zero divisors do not throw; they
  // yield an infinity or NaN.
  const double x = to_double(left);
  const double y = to_double(right);
  switch (op) {
    case Op::kAdd:
      return of(x + y);
    case Op::kSub:
      return of(x - y);
    case Op::kMul:
      return of(x * y);
    case Op::kDiv:
      return of(x / y);
    default:
      return of(std::fmod(x, y));
  }
}

// -1, 0 or 1 for two values that order, 2 for numbers that do not (NaN);
// values of other kinds fail with an operand error naming `op`.
int compare_ordered(std::string_view op, const Value& left, const Value& right) {
  if (is_number(left) && is_number(right)) {
    const std::int64_t* a = as_integer(left);
    const std::int64_t* b = as_integer(right);
    // Integers are compared as they are, because neighbours above 2^53 can become the same double.
    if (a != nullptr && b != nullptr) return *a < *b ? -1 : (*a > *b ? 1 : 0);
    const double x = to_double(left);
    const double y = to_double(right);
    if (std::isnan(x) || std::isnan(y)) return 2;  // unordered: every comparison false
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  const auto* s = std::get_if<std::string>(&left.content);
  const auto* t = std::get_if<std::string>(&right.content);
  if (s != nullptr && t != nullptr) {
    // compare promises only the sign of its result, so it is reduced to -1, 0 or 1; a raw 2 would
    // be mistaken for unordered.
    const int order = s->compare(*t);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
  }
  operand_error(op, left, right);
}

bool equal(const Value& left, const Value& right) {
  // Numbers go first because an int and a float have different variant indexes, yet 1 == 1.0 must
  // hold. NaN yields 2 here, so it equals nothing, itself included.
  if (is_number(left) && is_number(right)) return compare_ordered("==", left, right) == 0;
  // Different kinds are unequal rather than an error: 1 == "1" is false.
  if (left.content.index() != right.content.index()) return false;
  if (const auto* tuple = std::get_if<Tuple>(&left.content)) {
    const Tuple& other = std::get<Tuple>(right.content);
    // Recursing with this function applies the number rule inside tuples, so (1, 2.0) equals (1.0,
    // 2). Tuples of different lengths are unequal.
    return std::ranges::equal(*tuple, other, equal);
  }
  return left == right;
}

// `value` is the operand under test; `other` serves only to complete the error message.
bool truth(std::string_view op, const Value& value, const Value& other) {
  const bool* boolean = std::get_if<bool>(&value.content);
  if (boolean == nullptr) operand_error(op, value, other);
  return *boolean;
}

// ---- Built-in functions ----------------------------------------------------

void expect_count(std::string_view name, std::span<Value> arguments, std::size_t count) {
  // Must run before any arguments[i] is read, since indexing a span is not checked.
  if (arguments.size() != count) {
    throw EvaluationError(fmt::format("{} expects {} argument{}, got {}", name, count, count == 1 ? "" : "s",
                                      arguments.size()));
  }
}

double number_argument(std::string_view name, const Value& value) {
  if (!is_number(value)) throw EvaluationError(fmt::format("{} expects a number, got {}", name, kind_name(value)));
  return to_double(value);
}

using Unary = double (*)(double);
using Binary = double (*)(double, double);

struct UnaryFunction {
  std::string_view name;
  Unary function;
};
struct BinaryFunction {
  std::string_view name;
  Binary function;
};

// Arguments outside a function's domain give NaN instead of an error, as in math::sqrt(-1). Keep
// the array size equal to the number of entries: a spare slot would have an empty name and a null
// function.
const std::array<UnaryFunction, 19> kUnaryFunctions = {{
    {"math::sqrt", [](double x) { return std::sqrt(x); }},   {"math::cbrt", [](double x) { return std::cbrt(x); }},
    {"math::exp", [](double x) { return std::exp(x); }},     {"math::exp2", [](double x) { return std::exp2(x); }},
    {"math::ln", [](double x) { return std::log(x); }},      {"math::log2", [](double x) { return std::log2(x); }},
    {"math::log10", [](double x) { return std::log10(x); }}, {"math::sin", [](double x) { return std::sin(x); }},
    {"math::cos", [](double x) { return std::cos(x); }},     {"math::tan", [](double x) { return std::tan(x); }},
    {"math::asin", [](double x) { return std::asin(x); }},   {"math::acos", [](double x) { return std::acos(x); }},
    {"math::atan", [](double x) { return std::atan(x); }},   {"math::sinh", [](double x) { return std::sinh(x); }},
    {"math::cosh", [](double x) { return std::cosh(x); }},   {"math::tanh", [](double x) { return std::tanh(x); }},
    {"math::asinh", [](double x) { return std::asinh(x); }}, {"math::acosh", [](double x) { return std::acosh(x); }},
    {"math::atanh", [](double x) { return std::atanh(x); }},
}};

// The logarithm to a base is a quotient of natural ones: math::log(8, 2) is ln 8 / ln 2, about 3.
// math::atan2 takes y first.
const std::array<BinaryFunction, 4> kBinaryFunctions = {{
    {"math::pow", [](double x, double y) { return std::pow(x, y); }},
    {"math::log", [](double x, double base) { return std::log(x) / std::log(base); }},
    {"math::atan2", [](double y, double x) { return std::atan2(y, x); }},
    {"math::hypot", [](double x, double y) { return std::hypot(x, y); }},
}};

// floor, ceil, round: an integer stays as it is; a float is rounded.
Value rounding(std::string_view name, std::span<Value> arguments, Unary round) {
  expect_count(name, arguments, 1);
  if (as_integer(arguments[0]) != nullptr) return arguments[0];
  // The result stays a float: floor(2.7) is 2.0. With std::round, halves go away from zero, so
  // round(-2.5) is -3.0.
  return of(round(number_argument(name, arguments[0])));
}

Value extreme(std::string_view name, std::span<Value> arguments, bool wants_max) {
  if (arguments.empty()) throw EvaluationError(fmt::format("{} expects at least 1 argument, got 0", name));
  std::size_t best = 0;
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    // Called for its check alone. Without it a single string would be returned, and two strings
    // would be compared as text.
    number_argument(name, arguments[index]);
    if (index == 0) continue;
    const int order = compare_ordered(name, arguments[index], arguments[best]);
    // Unordered must be excluded first, because 2 > 0 would pass as greater. Only a strict win
    // replaces the best, so max(1, 1.0) returns the integer 1.
    if (order != 2 && (wants_max ? order > 0 : order < 0)) best = index;
  }
  return arguments[best];
}

Value length(std::span<Value> arguments) {
  expect_count("len", arguments, 1);
  if (const auto* text = std::get_if<std::string>(&arguments[0].content)) {
    // Characters, not bytes: continuation bytes of UTF-8 are not counted.
    return of(static_cast<std::int64_t>(text::count_code_points(*text)));
  }
  if (const auto* tuple = std::get_if<Tuple>(&arguments[0].content)) return of(static_cast<std::int64_t>(tuple->size()));
  throw EvaluationError(fmt::format("len expects a string or a tuple, got {}", kind_name(arguments[0])));
}

}  // namespace

std::string_view kind_name(const Value& value) noexcept {
  // The order must match the alternatives of Value's variant, since its index selects the name.
  static constexpr std::array<std::string_view, 6> kNames = {"empty", "int", "float", "bool", "string", "tuple"};
  return kNames[value.content.index()];
}

Value apply_binary(Op op, Value left, Value right) {
  if (op == Op::kAdd && std::holds_alternative<std::string>(left.content) &&
      std::holds_alternative<std::string>(right.content)) {
    // `left` is this function's own copy, so the text is appended in place and returned.
    std::get<std::string>(left.content) += std::get<std::string>(right.content);
    return left;
  }
  switch (op) {
    case Op::kAdd:
    case Op::kSub:
    case Op::kMul:
    case Op::kDiv:
    case Op::kRem:
    case Op::kPow:
      return arithmetic(op, left, right);
    case Op::kEq:
      return of(equal(left, right));
    case Op::kNe:
      return of(!equal(left, right));
    case Op::kAnd:
    case Op::kOr: {
      // Both operands are checked before they are combined, so `false && 1` is an error and not
      // false.
      const bool first = truth(op_text(op), left, right);
      const bool second = truth(op_text(op), right, left);
      return of(op == Op::kAnd ? first && second : first || second);
    }
    default:
      break;
  }
  // Only the four ordering operators are left at this point.
  const int order = compare_ordered(op_text(op), left, right);
  if (order == 2) return of(false);  // unordered (NaN): every comparison is false
  switch (op) {
    case Op::kLt:
      return of(order < 0);
    case Op::kGt:
      return of(order > 0);
    case Op::kLe:
      return of(order <= 0);
    default:  // kGe
      return of(order >= 0);
  }
}

Value apply_unary(Op op, Value operand) {
  if (op == Op::kNot) {
    const bool* boolean = std::get_if<bool>(&operand.content);
    if (boolean == nullptr) throw EvaluationError(fmt::format("operator `!` cannot take {}", kind_name(operand)));
    return of(!*boolean);
  }
  if (const std::int64_t* integer = as_integer(operand)) {
    // The smallest int64 has no positive counterpart, so negating it would overflow.
    if (*integer == std::numeric_limits<std::int64_t>::min()) {
      throw EvaluationError(fmt::format("integer overflow in -({})", *integer));
    }
    return of(-*integer);
  }
  if (const double* floating = as_float(operand)) return of(-*floating);
  throw EvaluationError(fmt::format("operator `-` cannot take {}", kind_name(operand)));
}

// A known name with the wrong number of arguments fails on the count, not as unknown. `if` moves
// from the span, so the caller must not rely on its values afterwards.
Value call_function(std::string_view name, std::span<Value> arguments) {
  for (const UnaryFunction& entry : kUnaryFunctions) {
    if (entry.name != name) continue;
    expect_count(name, arguments, 1);
    return of(entry.function(number_argument(name, arguments[0])));
  }
  for (const BinaryFunction& entry : kBinaryFunctions) {
    if (entry.name != name) continue;
    expect_count(name, arguments, 2);
    return of(entry.function(number_argument(name, arguments[0]), number_argument(name, arguments[1])));
  }
  if (name == "math::abs") {
    expect_count(name, arguments, 1);
    if (const std::int64_t* integer = as_integer(arguments[0]); integer != nullptr && *integer < 0) {
      // Negating through apply_unary makes the smallest int64 fail with the overflow error.
      return apply_unary(Op::kSub, arguments[0]);
    }
    if (as_integer(arguments[0]) != nullptr) return arguments[0];
    return of(std::fabs(number_argument(name, arguments[0])));
  }
  if (name == "floor") return rounding(name, arguments, [](double x) { return std::floor(x); });
  if (name == "ceil") return rounding(name, arguments, [](double x) { return std::ceil(x); });
  if (name == "round") return rounding(name, arguments, [](double x) { return std::round(x); });
  if (name == "min") return extreme(name, arguments, false);
  if (name == "max") return extreme(name, arguments, true);
  if (name == "len") return length(arguments);
  if (name == "typeof") {
    expect_count(name, arguments, 1);
    return Value{std::string(kind_name(arguments[0]))};
  }
  if (name == "if") {
    expect_count(name, arguments, 3);
    const bool* condition = std::get_if<bool>(&arguments[0].content);
    if (condition == nullptr) throw EvaluationError(fmt::format("if expects a bool condition, got {}", kind_name(arguments[0])));
    // Both branches arrive as finished values; this only picks one.
    return *condition ? std::move(arguments[1]) : std::move(arguments[2]);
  }
  throw EvaluationError(fmt::format("unknown function `{}`", name));
}

}  // namespace tarnwick::tools::calculator
