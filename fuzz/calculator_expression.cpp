// The calculator's expression language on arbitrary bytes: no crash, leak,
// hang or stack exhaustion whatever the nesting; a text evaluates to a value
// or fails with the evaluator's own error, and the tool turns either into a
// result object or invalid input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tarnwick/core/error.hpp"
#include "tarnwick/tools/calculator/calculator_tool.hpp"
#include "tarnwick/tools/calculator/expression.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  bool evaluates = true;
  try {
    tarnwick::tools::calculator::evaluate(text);
  } catch (const tarnwick::tools::calculator::EvaluationError&) {
    evaluates = false;
  }
  tarnwick::tools::calculator::CalculatorTool tool;
  try {
    const tarnwick::core::Json result = tool.run({{"expression", std::string(text)}});
    if (!evaluates || !result.contains("result")) std::abort();
  } catch (const tarnwick::core::Error& error) {
    if (evaluates || error.kind() != tarnwick::core::ErrorKind::kInvalidInput) std::abort();
  }
  return 0;
}
