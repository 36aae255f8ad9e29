// Probes of the local tools for the Python benchmarks:
// `run_shell_tool(working_dir, command, count)` builds the native "shell"
// tool allowing `command` and runs it `count` times with no arguments, as a
// model's calls would, returning the last result as JSON text. (This module
// has type objects of its own: it builds the tool itself.)
// `run_calculator(expressions, concurrency)` evaluates each expression with
// the calculator tool through the agents' tool-call path, 64 calls per
// reply with `concurrency` calls at a time, and returns the texts the model
// would read, in order.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "binding/bind.hpp"
#include "bridge.hpp"
#include "registrations.hpp"
#include "tarnwick/agents/react_nodes.hpp"
#include "tarnwick/core/json.hpp"
#include "tarnwick/core/message.hpp"
#include "tarnwick/tools/calculator/calculator_tool.hpp"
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

// The ReAct tools node answers at most this many calls of one reply.
constexpr std::size_t kCallsPerReply = 64;

std::vector<std::string> run_calculator(std::vector<std::string> expressions, std::uint64_t concurrency) {
  const std::vector<std::shared_ptr<core::Tool>> tools = {std::make_shared<tools::calculator::CalculatorTool>()};
  const auto map = std::make_shared<const agents::ToolMap>(agents::tool_map_of(tools));
  return py::block_on([&] {
    std::vector<std::string> texts;
    texts.reserve(expressions.size());
    for (std::size_t done = 0; done < expressions.size();) {
      const std::size_t size = std::min(kCallsPerReply, expressions.size() - done);
      std::vector<core::ToolCall> calls;
      calls.reserve(size);
      for (std::size_t call_idx = 0; call_idx < size; ++call_idx) {
        calls.push_back(core::ToolCall{"call_" + std::to_string(done + call_idx), "calculator",
                                       core::Json{{"expression", expressions[done + call_idx]}}});
      }
      for (const core::Message& result : agents::run_tool_calls(map, calls, std::max<std::uint64_t>(concurrency, 1))) {
        texts.push_back(result.text());
      }
      done += size;
    }
    return texts;
  });
}

constexpr py::FunctionEntry kFunctions[] = {
    py::function<&run_calculator>("run_calculator",
                                  "run_calculator(expressions, concurrency=8)\n--\n\n"
                                  "Evaluates each expression with the calculator tool through the agents' tool-call path."),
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
