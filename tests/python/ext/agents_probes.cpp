// Probes of the agents for the Python tests and benchmarks:
// `run_tool_path(func, arguments, count, batch)` runs `count` calls of the
// function tool `tool(func)` would make through the ReAct "tools" node's call
// path, `batch` calls per reply, and returns the result text of the last
// call. (This module has type objects of its own: it builds the tool itself.)
// `extract_tool_name(object)` is the tool extractor's answer for an object:
// the tool's name, or its error.
#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "binding/bind.hpp"
#include "bridge.hpp"
#include "registrations.hpp"
#include "tarnwick/agents/react.hpp"
#include "tarnwick/agents/react_nodes.hpp"
#include "tarnwick/core/json.hpp"
#include "tools/extract.hpp"
#include "tools/tools.hpp"

namespace tarnwick::testing {

namespace {

std::string run_tool_path(py::Object func, std::string arguments, std::uint64_t count, std::uint64_t batch) {
  std::shared_ptr<core::Tool> native = py::tools::FunctionTool::from_function(std::move(func), std::nullopt).native();
  const std::vector<std::shared_ptr<core::Tool>> tools = {native};
  const auto map = std::make_shared<const agents::ToolMap>(agents::tool_map_of(tools));
  const core::Json parsed = core::parse_json(arguments);
  const std::uint64_t per_reply = std::max<std::uint64_t>(batch, 1);
  return py::block_on([&] {
    std::string last;
    for (std::uint64_t done = 0; done < count;) {
      const std::uint64_t size = std::min(per_reply, count - done);
      std::vector<core::ToolCall> calls;
      calls.reserve(size);
      for (std::uint64_t call_idx = 0; call_idx < size; ++call_idx) {
        calls.push_back(core::ToolCall{"call_" + std::to_string(done + call_idx), native->name(), parsed});
      }
      std::vector<core::Message> results = agents::run_tool_calls(map, calls, 16);
      last = results.back().text();
      done += size;
    }
    return last;
  });
}

std::string extract_tool_name(py::Object object) { return py::tools::extract_tool(object.get())->name(); }

constexpr py::FunctionEntry kFunctions[] = {
    py::function<&extract_tool_name>("extract_tool_name",
                                     "extract_tool_name(object)\n--\n\nThe name of the tool the extractor takes from object."),
    py::function<&run_tool_path>("run_tool_path",
                                 "run_tool_path(func, arguments, count, batch=1)\n--\n\n"
                                 "Runs count calls of the tool through the agents' tool-call path."),
};

}  // namespace

bool register_agents_probes(PyObject* module) {
  for (const py::FunctionEntry& entry : kFunctions) {
    if (!py::add_function(module, entry)) return false;
  }
  return true;
}

}  // namespace tarnwick::testing
