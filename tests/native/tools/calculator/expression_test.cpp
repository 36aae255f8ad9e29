/*
 * Checks the expression evaluator from text to typed value, and from faulty text to the exact
 * message of an EvaluationError. Results are compared as Value objects built by small helpers, so
 * a table row states the type it expects as well as the number. The last test covers the limits on
 * length and nesting, which keep very large or deep input from being evaluated.
 */
#include "tarnwick/tools/calculator/expression.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick::tools::calculator {
namespace {

// Each helper fixes the type held in the Value, so that integer(8) and floating(8.0) state
// different expectations.
Value integer(std::int64_t value) { return Value{value}; }
Value floating(double value) { return Value{value}; }
Value boolean(bool value) { return Value{value}; }
// Takes a std::string, so a literal in the tables is already a string when the Value is built.
Value text(std::string value) { return Value{std::move(value)}; }
Value tuple(std::vector<Value> values) { return Value{Tuple(std::move(values))}; }

struct Case {
  const char* expression;
  Value expected;
};

TEST(Evaluate, KeepsIntegersAndFloatsApartWithTheUsualPrecedence) {
  // Integer division truncates toward zero and the remainder takes the sign of the dividend: -7 /
  // 2 is -3 and -7 % 3 is -1. A power is a float and groups from the right, so 2 ^ 3 ^ 2 is 2 ^ 9
  // = 512 and not 64, and it binds tighter than the minus sign, so -2 ^ 2 is -4. A literal one
  // past INT64_MAX becomes a float. len counts characters, not bytes. After a semicolon only the
  // last part counts, and an empty last part gives the empty Value.
  const std::vector<Case> cases = {
      {"2 + 2 * 3", integer(8)},
      {"(2 + 2) * 3", integer(12)},
      {"7 / 2", integer(3)},
      {"-7 / 2", integer(-3)},
      {"7 % 3", integer(1)},
      {"-7 % 3", integer(-1)},
      {"7.0 / 2", floating(3.5)},
      {"2 ^ 3", floating(8.0)},
      {"2 ^ 3 ^ 2", floating(512.0)},
      {"-2 ^ 2", floating(-4.0)},
      {"2 ^ -1", floating(0.5)},
      {"math::sqrt(144)", floating(12.0)},
      {"math::ln(1)", floating(0.0)},
      {"math::log(8, 2)", floating(3.0)},
      {"math::abs(-3)", integer(3)},
      {"floor(2.7)", floating(2.0)},
      {"round(7)", integer(7)},
      {"max(1, 2.5, 2)", floating(2.5)},
      {"min(3, 1, 2)", integer(1)},
      {"1e3", floating(1000.0)},
      {"9223372036854775807", integer(INT64_MAX)},
      {"9223372036854775808", floating(9223372036854775808.0)},
      {"1 < 2 && 2 <= 2", boolean(true)},
      {"!(1 == 1.0)", boolean(false)},
      {"\"ab\" + \"c\"", text("abc")},
      {"\"a\\\"b\"", text("a\"b")},
      {"len(\"h\u00e9\")", integer(2)},
      {"if(1 > 2, \"yes\", \"no\")", text("no")},
      {"1, 2", tuple({integer(1), integer(2)})},
      {"(1, 2), 3", tuple({tuple({integer(1), integer(2)}), integer(3)})},
      {"1; 2 + 2", integer(4)},
      {"", Value{}},
      {"1;", Value{}},
      {"()", Value{}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.expression);
    EXPECT_EQ(evaluate(test.expression), test.expected);
  }
}

TEST(Evaluate, FloatDivisionByZeroIsInfiniteNotAnError) {
  const Value value = evaluate("1.0 / 0.0");
  // Must hold before the next line, where std::get throws if the content is not a double.
  ASSERT_TRUE(std::holds_alternative<double>(value.content));
  EXPECT_TRUE(std::isinf(std::get<double>(value.content)));
}

TEST(Evaluate, RefusesWithAClearMessage) {
  // The overflow rows sit at the edge of the 64-bit range: -9223372036854775807 - 1 would still
  // fit, and 3037000500 squared is 9223372037000250000, just above the maximum. Assignment has its
  // own message whatever stands on its left, even a number or a name that is not defined.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1 / 0", "integer division by zero in 1 / 0"},
      {"5 % 0", "integer remainder by zero in 5 % 0"},
      {"9223372036854775807 + 1", "integer overflow in 9223372036854775807 + 1"},
      {"-9223372036854775807 - 2", "integer overflow in -9223372036854775807 - 2"},
      {"3037000500 * 3037000500", "integer overflow in 3037000500 * 3037000500"},
      {"x + 1", "unknown name `x`: there are no variables"},
      {"a = 3", "Cannot manipulate context"},
      {"1 + (a += 3)", "Cannot manipulate context"},
      {"2 = 3", "Cannot manipulate context"},
      {"foo(1)", "unknown function `foo`"},
      {"math::sqrt(1, 2)", "math::sqrt expects 1 argument, got 2"},
      {"math::sqrt(\"4\")", "math::sqrt expects a number, got string"},
      {"true + 1", "operator `+` cannot take bool and int"},
      {"!3", "operator `!` cannot take int"},
      {"(1 + 2", "unbalanced parentheses: missing `)`"},
      {"1 + 2)", "unbalanced parentheses: unmatched `)`"},
      {"2(3)", "unexpected `(`: a value cannot be called"},
      {"\"open", "unterminated string literal"},
      {"\"\\q\"", "bad escape sequence `\\q` in a string literal"},
      {"1 +", "unexpected end of expression"},
      {"1 2", "unexpected `2`"},
      {"2 $ 3", "unexpected character `$`"},
      {"12abc", "malformed number starting `12a`"},
  };
  for (const auto& [expression, message] : cases) {
    SCOPED_TRACE(expression);
    try {
      evaluate(expression);
      // Reached only if nothing was thrown; without it an expression that wrongly evaluates would
      // pass unnoticed.
      ADD_FAILURE() << "evaluated";
    } catch (const EvaluationError& error) {
      EXPECT_EQ(std::string(error.what()), message);
    }
  }
}

TEST(Evaluate, HostileTextsFailCleanly) {
  const std::string deep_open(100000, '(');
  EXPECT_THROW(evaluate(deep_open + "1" + std::string(100000, ')')), EvaluationError);  // too long
  const std::string nested = std::string(kMaxNesting + 1, '(') + "1" + std::string(kMaxNesting + 1, ')');
  try {
    evaluate(nested);
    ADD_FAILURE() << "evaluated";
  } catch (const EvaluationError& error) {
    EXPECT_EQ(std::string(error.what()), "expression nested too deeply (more than 128 levels)");
  }
  // 127 levels, one below the limit, must still evaluate to the plain value.
  EXPECT_EQ(evaluate(std::string(kMaxNesting - 1, '(') + "1" + std::string(kMaxNesting - 1, ')')), integer(1));
  // Prefix operators are bounded as well: 129 minus signs are refused without a single
  // parenthesis.
  std::string negations(kMaxNesting + 1, '-');
  EXPECT_THROW(evaluate(negations + "1"), EvaluationError);
  try {
    // Blanks count towards the length, so 65537 spaces are too long although they hold no
    // expression.
    evaluate(std::string(kMaxExpressionBytes + 1, ' '));
    ADD_FAILURE() << "evaluated";
  } catch (const EvaluationError& error) {
    EXPECT_EQ(std::string(error.what()), "expression too long (65537 bytes; at most 65536)");
  }
}

}  // namespace
}  // namespace tarnwick::tools::calculator
