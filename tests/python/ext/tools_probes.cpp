// Probes of the local tools for the Python benchmarks:
// `run_shell_tool(working_dir, command, count)` builds the native "shell"
// tool allowing `command` and runs it `count` times with no arguments, as a
// model's calls would, returning the last result as JSON text. (This module
// has type objects of its own: it builds the tool itself.)
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <string>

#include "binding/bind.hpp"
#include "bridge.hpp"
#include "registrations.hpp"
#include "tarnwick/core/json.hpp"
#include "tarnwick/tools/shell/shell_tools.hpp"

namespace tarnwick::testing {

namespace {

std::string run_shell_tool(std::string working_dir, std::string command, std::uint64_t count) {
  tools::shell::ShellTool tool(std::move(working_dir), {command}, std::chrono::seconds(30), 65536);
  const core::Json arguments = {{"command", command}};
  return py::block_on([&] {
    core::Json last;
    for (std::uint64_t call_idx = 0; call_idx < count; ++call_idx) last = tool.run(arguments);
    return core::to_json_text(last);
  });
}

constexpr py::FunctionEntry kFunctions[] = {
    py::function<&run_shell_tool>("run_shell_tool",
                                  "run_shell_tool(working_dir, command, count)\n--\n\n"
                                  "Runs count calls of a shell tool allowing command, without arguments."),
};

}  // namespace

bool register_tools_probes(PyObject* module) {
  for (const py::FunctionEntry& entry : kFunctions) {
    if (!py::add_function(module, entry)) return false;
  }
  return true;
}

}  // namespace tarnwick::testing
