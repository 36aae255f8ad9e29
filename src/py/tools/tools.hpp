// The classes of `tarnwick.tools` and the `tool` function. A tool object
// holds one shared handle to its native tool, set when it is built and never
// replaced; agents and wrappers take further handles to the same tool
// (extract.hpp), so a tool with state shows its changes through every holder.
//
// REQUIRES: the interpreter lock for everything here, as for every bound class.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "binding/bind.hpp"
#include "bridge.hpp"
#include "hidden_references.hpp"
#include "tarnwick/core/tool.hpp"

namespace tarnwick::py::tools {

inline constexpr const char kModule[] = "tarnwick.tools";

// A `timeout_s` as the native settings hold it; a count past what a duration
// in milliseconds can hold is the longest one.
inline std::chrono::seconds seconds_of(std::uint64_t seconds) {
  constexpr auto kLongest = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::seconds::rep>::max() / 1000);
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(seconds, kLongest)));
}

// The native tool over a Python callable: the name, description and schema
// it was given, and the callable, called by call_python_tool.
class PythonFunctionTool final : public core::Tool {
 public:
  PythonFunctionTool(std::string name, std::string description, core::Json parameters, PyRef function);

  core::ToolSchema schema() const override { return schema_; }
  const std::string& tool_name() const noexcept { return schema_.name; }
  // Where the callable is kept, for the collector (HiddenReferences). Empty
  // once the collector has cleared the object that held this tool.
  PyRef* function_slot() noexcept { return function_.get(); }

 private:
  core::Json do_run(core::Json arguments) override;

  const core::ToolSchema schema_;
  std::shared_ptr<PyRef> function_;  // shared with the calls in progress
};

class FunctionTool {
 public:
  static const ClassDef& definition();
  // `parameters`: a dict (or subclass) as a JSON object, or a str of JSON
  // text (any value); anything else raises ValueError.
  static FunctionTool create(std::string name, std::string description, Object parameters, Object func);
  // The tool `tool(func, name)` builds from func's signature and docstring.
  static FunctionTool from_function(Object func, std::optional<std::string> name);

  std::string name() const { return native_->tool_name(); }
  std::string repr() const;
  std::shared_ptr<core::Tool> native() const noexcept { return native_; }

  int traverse(visitproc visit, void* arg) const { return references_.traverse(visit, arg); }
  void clear() { references_.clear(); }

  FunctionTool(std::shared_ptr<PythonFunctionTool> native, HiddenReferences references)
      : native_(std::move(native)), references_(std::move(references)) {}

 private:

  std::shared_ptr<PythonFunctionTool> native_;
  HiddenReferences references_;  // the callable
};

// tool(func, name=None)
extern const FunctionEntry kTool;

}  // namespace tarnwick::py::tools
