/*
 * Decodes JSON arguments into typed fields by one spec, passes them to the stored function and
 * writes its result as a JSON object by another.
 */
#include "tarnwick/core/typed_tool.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace tarnwick::core {

TypedTool::TypedTool(ToolSchema schema, RecordSpec arguments, RecordSpec result, Function function)
    : schema_(std::move(schema)), arguments_(arguments), result_(result), function_(std::move(function)) {}

Json TypedTool::do_run(Json arguments) {
  std::vector<FieldValue> decoded;
  // Covers the decoding only, so a JsonError from the function itself is not reported as bad
  // arguments.
  try {
    decoded = read_record_fields(arguments, arguments_);
  } catch (const JsonError& error) {
    throw Error::invalid_input(fmt::format("tool `{}` args: {}", schema_.name, error.what()));
  }
  return write_record_fields(result_, function_(std::move(decoded)));
}

}  // namespace tarnwick::core
