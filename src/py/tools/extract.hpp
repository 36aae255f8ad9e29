// The one way a binding takes a single tool from Python: any object of the
// tool classes of `tarnwick.tools` gives another handle to the native tool
// it holds. Agents read their tool lists with a reader of their own
// (agents/helpers.hpp), which also takes remote tools.
#pragma once

#include <Python.h>

#include <memory>

#include "tarnwick/core/tool.hpp"

namespace tarnwick::py::tools {

// The native tool of `object`, or null when it is no tool object (or one
// that a call holds exclusively). REQUIRES: the lock.
std::shared_ptr<core::Tool> find_tool(PyObject* object);

// The tool classes bound above this folder join the end of the trial order
// through one finder: SubagentTool wraps an agent of `tarnwick.agents`,
// whose bindings read their tools through this folder. The module's table
// sets it once, where both folders are known; any thread may read it.
using ToolFinder = std::shared_ptr<core::Tool> (*)(PyObject* object);
void set_agent_tool_finder(ToolFinder finder) noexcept;

// The same, raising ValueError "expected a tarnwick.tools tool
// (FunctionTool, BraveSearchTool, ...)" for any other object. REQUIRES: the lock.
std::shared_ptr<core::Tool> extract_tool(PyObject* object);

}  // namespace tarnwick::py::tools
