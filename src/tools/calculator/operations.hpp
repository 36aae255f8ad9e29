// What the calculator's operators and built-in functions compute on values.
// Private to the component. Every function throws EvaluationError on a value
// of a kind it does not take, integer overflow, or an integer division or
// remainder by zero.
#pragma once

#include <span>
#include <string_view>

#include "lexer.hpp"
#include "tarnwick/tools/calculator/expression.hpp"

namespace tarnwick::tools::calculator {

// The name of a value's kind as messages write it ("int", "float", ...).
std::string_view kind_name(const Value& value) noexcept;

// `op` is a binary operator of the language other than an assignment.
Value apply_binary(Op op, Value left, Value right);
// `op` is kSub or kNot.
Value apply_unary(Op op, Value operand);
// Throws EvaluationError "unknown function `name`" for any other name.
Value call_function(std::string_view name, std::span<Value> arguments);

}  // namespace tarnwick::tools::calculator
