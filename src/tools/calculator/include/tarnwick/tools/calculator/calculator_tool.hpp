// The "calculator" tool: a model sends {"expression": "..."} and gets back
// {"result": value}, the expression's value (expression.hpp) as JSON:
// integers as integers, floats as numbers (null when not finite), booleans,
// strings, tuples as arrays, the empty value as null. A text that does not
// evaluate is invalid input "calculator: {message}". No file, network or
// process is touched and nothing survives a call.
//
// Thread safety: holds nothing mutable; any number of runs may proceed at once.
#pragma once

#include "tarnwick/core/tool.hpp"

namespace tarnwick::tools::calculator {

class CalculatorTool final : public core::Tool {
 public:
  core::ToolSchema schema() const override;

 private:
  core::Json do_run(core::Json arguments) override;
};

}  // namespace tarnwick::tools::calculator
