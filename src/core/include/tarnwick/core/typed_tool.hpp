// Typed tools: a tool built from a schema, an argument record, a result
// record and a function between them (record.hpp describes records).
//
// run decodes its arguments into the argument record (an object by field
// name, unknown keys ignored, or an array in field order); when that fails
// it throws Error::invalid_input "tool `{name}` args: {decoder message}" and
// the function is not called. The function's own Error passes through
// unchanged; its result record is returned as a JSON object keyed by field
// name.
//
//   auto finish = make_typed_tool<FinishArgs, FinishResult>(
//       schema, [](FinishArgs args) { return FinishResult{std::move(args.answer)}; });
//
// Thread safety: a typed tool holds no mutable state; concurrent runs call
// the function concurrently, so it must allow that.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "tarnwick/core/record.hpp"
#include "tarnwick/core/tool.hpp"

namespace tarnwick::core {

// The record-erased form behind make_typed_tool.
class TypedTool final : public Tool {
 public:
  // Takes the argument record's field values and returns the result
  // record's. Throws Error on failure.
  using Function = std::function<std::vector<FieldValue>(std::vector<FieldValue> arguments)>;

  // REQUIRES: the specs outlive the tool (make_typed_tool's are static).
  TypedTool(ToolSchema schema, RecordSpec arguments, RecordSpec result, Function function);

  // A copy of the schema given at construction.
  ToolSchema schema() const override { return schema_; }

 private:
  Json do_run(Json arguments) override;

  const ToolSchema schema_;
  const RecordSpec arguments_;
  const RecordSpec result_;
  const Function function_;
};

template <typename Args, typename Result>
std::shared_ptr<TypedTool> make_typed_tool(ToolSchema schema, std::function<Result(Args)> function) {
  return std::make_shared<TypedTool>(std::move(schema), record_spec<Args>(), record_spec<Result>(),
                                     [function = std::move(function)](std::vector<FieldValue> arguments) {
                                       return record_to_fields<Result>(
                                           function(record_from_fields<Args>(std::move(arguments))));
                                     });
}

}  // namespace tarnwick::core
