/*
 * Turns a JSON call into an expression evaluation and its value back into JSON. schema() describes
 * the single string argument, do_run() checks that argument and passes it to evaluate(), and
 * to_json() converts the Value that comes back. A bad argument and a failed evaluation both leave
 * as invalid-input errors starting with "calculator: ".
 */
#include "tarnwick/tools/calculator/calculator_tool.hpp"

#include <cmath>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "tarnwick/core/error.hpp"
#include "tarnwick/tools/calculator/expression.hpp"

namespace tarnwick::tools::calculator {
namespace {

// Tuples nest at most as deep as the text's parentheses (kMaxNesting), so
// the recursion here is bounded by the evaluator's own limit.
core::Json to_json(Value&& value) {
  // The variant is visited as an lvalue, so the string and tuple overloads bind by reference and
  // move the contents out, leaving the value hollow. A tuple recurses once per element: (1, (true,
  // 2)) becomes [1,[true,2]].
  struct Convert {
    core::Json operator()(Empty) const { return nullptr; }
    core::Json operator()(std::int64_t integer) const { return integer; }
    core::Json operator()(double floating) const { return std::isfinite(floating) ? core::Json(floating) : nullptr; }
    core::Json operator()(bool boolean) const { return boolean; }
    core::Json operator()(std::string& text) const { return std::move(text); }
    core::Json operator()(Tuple& tuple) const {
      core::Json array = core::Json::array();
      for (Value& element : tuple) array.push_back(to_json(std::move(element)));
      return array;
    }
  };
  return std::visit(Convert{}, value.content);
}

}  // namespace

core::ToolSchema CalculatorTool::schema() const {
  // The JSON library reads braces as an object when every element is a pair led by a string, and
  // as an array otherwise, so {"expression"} becomes a one-name list.
  core::Json parameters = {
      {"type", "object"},
      {"properties",
       {{"expression",
         {{"type", "string"},
          {"description", "Math expression to evaluate. Example: '2 + 2 * 3' or 'math::sqrt(144)'."}}}}},
      {"required", {"expression"}},
  };
  return core::ToolSchema{
      "calculator",
      "Evaluate a math expression. Supports arithmetic (+ - * / % ^), parentheses, and math functions like "
      "math::sqrt, math::sin, math::cos, math::ln. Returns the numeric result.",
      std::move(parameters)};
}

core::Json CalculatorTool::do_run(core::Json arguments) {
  const core::Json* expression = nullptr;
  if (arguments.is_object()) {
    const auto member = arguments.find("expression");
    if (member != arguments.end()) expression = &*member;
  }
  // Arguments that are no object, a missing member and a non-string member all end here, so
  // get_ref below meets a string.
  if (expression == nullptr || !expression->is_string()) {
    throw core::Error::invalid_input("calculator: missing `expression`");
  }
  Value value;
  try {
    value = evaluate(expression->get_ref<const std::string&>());
  } catch (const EvaluationError& error) {
    throw core::Error::invalid_input("calculator: " + error.text());
  }
  core::Json result = core::Json::object();
  result["result"] = to_json(std::move(value));
  return result;
}

}  // namespace tarnwick::tools::calculator
