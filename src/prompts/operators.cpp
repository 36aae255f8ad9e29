// The arithmetic, concatenation and repetition operators, with Python's
// semantics on 64-bit integers (overflow is an error, not a wrap) and every
// string or list they build held to the limits before it is built.
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "ast.hpp"
#include "filters.hpp"
#include "value.hpp"

namespace tarnwick::prompts::internal {

namespace {

// Booleans count as 0 and 1, as in Python, so `true + true` is 2. On false `out` is left
// untouched.
bool as_int(const Value& value, std::int64_t& out) {
  if (value.kind == Kind::kInt) {
    out = value.integer;
    return true;
  }
  if (value.kind == Kind::kBool) {
    out = value.boolean;
    return true;
  }
  return false;
}

}  // namespace

// Any kind other than float and int is read through its boolean field, so the operators here test
// is_number() first. Integers beyond 2^53 may be rounded.
double as_double(const Value& value) {
  return value.kind == Kind::kFloat ? value.number
         : value.kind == Kind::kInt ? static_cast<double>(value.integer)
                                    : static_cast<double>(value.boolean);
}

namespace {

// Never returns, which lets the functions below end with it instead of a return value.
[[noreturn]] void fail_operands(RenderContext& context, const char* op, const Value& left, const Value& right,
                                std::size_t offset) {
  context.fail(fmt::format("unsupported operand types for {}: {} and {}", op, type_name(left), type_name(right)), offset);
}

Value add_values(RenderContext& context, const Value& left, const Value& right, std::size_t offset) {
  std::int64_t a = 0;
  std::int64_t b = 0;
  // Integers are handled before the general number case, so they stay exact and do not pass
  // through double.
  if (as_int(left, a) && as_int(right, b)) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) context.fail("integer overflow", offset);
    return Value::of_int(sum);
  }
  if (left.is_number() && right.is_number()) return Value::of_float(as_double(left) + as_double(right));
  // Both sides must be strings; adding a number to a string is an error, while the concatenation
  // operator converts its operands.
  if (left.kind == Kind::kString && right.kind == Kind::kString) {
    check_string_size(context, left.text.size() + right.text.size(), offset);
    context.charge((left.text.size() + right.text.size()) / 64, offset);
    std::string joined(left.text);
    joined += right.text;
    return Value::of_string(std::move(joined));
  }
  if (left.kind == Kind::kList && right.kind == Kind::kList) {
    // Builds a new list from the items of both sides, so neither operand changes.
    ValueList joined = sequence_items(context, left, offset);
    ValueList tail = sequence_items(context, right, offset);
    check_list_size(context, joined.size() + tail.size(), offset);
    joined.insert(joined.end(), tail.begin(), tail.end());
    return Value::of_list(std::move(joined));
  }
  fail_operands(context, "+", left, right, offset);
}

Value repeat_string(RenderContext& context, std::string_view text, std::int64_t times, std::size_t offset) {
  // Must come before the limit test, which divides by the size of the text. A negative count gives
  // an empty string, as in Python.
  if (times <= 0 || text.empty()) return Value::of_view("");
  // Dividing the limit avoids a product that could overflow. If the limit were 100, a text of 30
  // bytes could be repeated 3 times, while 4 would be refused. The call then passes a size just
  // over the limit to raise the usual error.
  if (static_cast<std::uint64_t>(times) > kMaxOutputBytes / text.size()) {
    check_string_size(context, kMaxOutputBytes + 1, offset);
  }
  context.charge(text.size() * static_cast<std::size_t>(times) / 64, offset);
  std::string repeated;
  repeated.reserve(text.size() * static_cast<std::size_t>(times));
  for (std::int64_t count = 0; count < times; ++count) repeated += text;
  return Value::of_string(std::move(repeated));
}

Value repeat_list(RenderContext& context, const Value& list, std::int64_t times, std::size_t offset) {
  // The length is taken first, so an excessive repetition is refused before the items are fetched.
  const std::size_t size = length_of(context, list, offset);
  if (times <= 0 || size == 0) return Value::of_list({});
  if (static_cast<std::uint64_t>(times) > kMaxListItems / size) check_list_size(context, kMaxListItems + 1, offset);
  const ValueList items = sequence_items(context, list, offset);
  ValueList repeated;
  repeated.reserve(size * static_cast<std::size_t>(times));
  for (std::int64_t count = 0; count < times; ++count) repeated.insert(repeated.end(), items.begin(), items.end());
  context.charge(repeated.size(), offset);
  return Value::of_list(std::move(repeated));
}

Value multiply_values(RenderContext& context, const Value& left, const Value& right, std::size_t offset) {
  std::int64_t a = 0;
  std::int64_t b = 0;
  // Both sides are converted up front, because a string or list may stand on either side of the
  // count. A boolean is a count too: `'ab' * true` is 'ab'.
  const bool is_left_int = as_int(left, a);
  const bool is_right_int = as_int(right, b);
  if (is_left_int && is_right_int) {
    std::int64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product)) context.fail("integer overflow", offset);
    return Value::of_int(product);
  }
  if (left.is_number() && right.is_number()) return Value::of_float(as_double(left) * as_double(right));
  if (left.kind == Kind::kString && is_right_int) return repeat_string(context, left.text, b, offset);
  if (right.kind == Kind::kString && is_left_int) return repeat_string(context, right.text, a, offset);
  if (left.kind == Kind::kList && is_right_int) return repeat_list(context, left, b, offset);
  if (right.kind == Kind::kList && is_left_int) return repeat_list(context, right, a, offset);
  fail_operands(context, "*", left, right, offset);
}

// Python's printf-style formatting: a tuple gives the values, a dict the
// named ones, anything else is the one value.
Value format_with_percent(RenderContext& context, const Value& pattern, const Value& right, std::size_t offset) {
  ValueList args;
  std::vector<std::string> keywords;
  // On a list, `boolean` marks a tuple. A plain list falls through to the last branch and is one
  // value, so `'%s' % [1, 2]` formats the whole list.
  if (right.kind == Kind::kList && right.boolean) {
    args = right.list();
  } else if (right.kind == Kind::kMap) {
    for (const Value& pair : map_pairs(context, right, offset)) {
      // Names and values are added together, so keywords[i] belongs to args[i]. The key is copied
      // into a string of its own.
      keywords.emplace_back(pair.list()[0].text);
      args.push_back(pair.list()[1]);
    }
  } else {
    args.push_back(right);
  }
  // Looked up once and kept for later calls. It is dereferenced without a test, so the filter
  // table must hold `format`.
  static const Filter* const format = find_filter("format");
  return apply_filter(*format, FilterCall{context, "format", args, keywords, offset}, pattern);
}

// Floor division and modulo round toward negative infinity, as Python's do.
Value divide_floor_or_modulo(RenderContext& context, bool is_floor, const Value& left, const Value& right,
                             std::size_t offset) {
  // Only `%` formats; `//` with a string on the left goes on to the operand error.
  if (!is_floor && left.kind == Kind::kString) return format_with_percent(context, left, right, offset);
  std::int64_t a = 0;
  std::int64_t b = 0;
  if (as_int(left, a) && as_int(right, b)) {
    if (b == 0) context.fail(is_floor ? "division by zero" : "modulo by zero", offset);
    // This pair must not reach the division below, since its quotient, 2^63, does not fit and both
    // / and % are undefined for it in C++. The remainder is simply 0.
    if (a == INT64_MIN && b == -1) {
      if (is_floor) context.fail("integer overflow", offset);
      return Value::of_int(0);
    }
    std::int64_t quotient = a / b;
    std::int64_t remainder = a % b;
    // C++ rounds toward zero, so an inexact result with differing signs is moved down by one. For
    // -7 and 2 the quotient -3 and remainder -1 become -4 and 1; for 7 and -2, -3 and 1 become -4
    // and -1.
    if (remainder != 0 && ((remainder < 0) != (b < 0))) {
      quotient -= 1;
      remainder += b;
    }
    return Value::of_int(is_floor ? quotient : remainder);
  }
  if (left.is_number() && right.is_number()) {
    const double x = as_double(left);
    const double y = as_double(right);
    if (y == 0) context.fail(is_floor ? "division by zero" : "modulo by zero", offset);
    double remainder = std::fmod(x, y);
    // fmod takes the sign of x, while the result must take the sign of y: for -7.5 and 2 it gives
    // -1.5, which becomes 0.5.
    if (remainder != 0 && ((remainder < 0) != (y < 0))) remainder += y;
    if (!is_floor) return Value::of_float(remainder);
    return Value::of_float(std::floor(x / y));
  }
  fail_operands(context, is_floor ? "//" : "%", left, right, offset);
}

Value raise_to_power(RenderContext& context, const Value& left, const Value& right, std::size_t offset) {
  std::int64_t base = 0;
  std::int64_t exponent = 0;
  // A negative exponent skips the integer path, so `2 ** -1` is the float 0.5.
  if (as_int(left, base) && as_int(right, exponent) && exponent >= 0) {
    std::int64_t result = 1;
    // Squares the base once for each bit of the exponent and multiplies in the powers whose bit is
    // set. For 3 ** 5 the result goes 1, 3, 243 while the base goes 3, 9, 81. An exponent of 0
    // leaves 1, even for base 0.
    while (exponent > 0) {
      if ((exponent & 1) != 0 && __builtin_mul_overflow(result, base, &result)) context.fail("integer overflow", offset);
      exponent >>= 1;
      // Squares only while bits remain. Otherwise 2 ** 32 would fail on a last square, 2^64, that
      // the result does not need.
      if (exponent > 0 && __builtin_mul_overflow(base, base, &base)) context.fail("integer overflow", offset);
    }
    return Value::of_int(result);
  }
  if (left.is_number() && right.is_number()) {
    // pow would return infinity here; Python raises an error instead.
    if (as_double(left) == 0 && as_double(right) < 0) context.fail("zero cannot be raised to a negative power", offset);
    return Value::of_float(std::pow(as_double(left), as_double(right)));
  }
  fail_operands(context, "**", left, right, offset);
}

}  // namespace

// Picks the operator's rule by `op`; `offset` is handed on so that errors and charges are tied to
// the operator's place in the template.
Value apply_binary(RenderContext& context, BinaryOp op, const Value& left, const Value& right, std::size_t offset) {
  switch (op) {
    case BinaryOp::kConcat: {
      // Both sides are turned into text whatever their kinds, so `1 ~ 2` gives "12".
      std::string joined = to_str(context, left, offset);
      append_str(context, joined, right, offset);
      check_string_size(context, joined.size(), offset);
      context.charge(joined.size() / 64, offset);
      return Value::of_string(std::move(joined));
    }
    case BinaryOp::kAdd:
      return add_values(context, left, right, offset);
    case BinaryOp::kSubtract: {
      std::int64_t a = 0;
      std::int64_t b = 0;
      if (as_int(left, a) && as_int(right, b)) {
        std::int64_t difference = 0;
        if (__builtin_sub_overflow(a, b, &difference)) context.fail("integer overflow", offset);
        return Value::of_int(difference);
      }
      if (left.is_number() && right.is_number()) return Value::of_float(as_double(left) - as_double(right));
      // Does not return, so control cannot run on into the next case.
      fail_operands(context, "-", left, right, offset);
    }
    case BinaryOp::kMultiply:
      return multiply_values(context, left, right, offset);
    case BinaryOp::kDivide:
      if (left.is_number() && right.is_number()) {
        if (as_double(right) == 0) context.fail("division by zero", offset);
        // Division gives a float even for two integers, so `4 / 2` is 2.0.
        return Value::of_float(as_double(left) / as_double(right));
      }
      fail_operands(context, "/", left, right, offset);
    case BinaryOp::kFloorDivide:
    case BinaryOp::kModulo:
      return divide_floor_or_modulo(context, op == BinaryOp::kFloorDivide, left, right, offset);
    case BinaryOp::kPower:
      return raise_to_power(context, left, right, offset);
  }
  // Reached only by an `op` that matches none of the cases above.
  return Value::none();
}

}  // namespace tarnwick::prompts::internal
