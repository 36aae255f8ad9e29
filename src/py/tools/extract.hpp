// The one way a binding takes a single tool from Python: any object of the
// tool classes of `tarnwick.tools` (and SubagentTool, bound with the agents)
// gives another handle to the native tool it holds. A class joins by a
// kToolRole row in its table. Agents read their tool lists with a reader of
// their own (agents/helpers.hpp), which also takes remote tools
// (kRemoteToolRole).
#pragma once

#include <Python.h>

#include <memory>

#include "binding/errors.hpp"
#include "binding/instance.hpp"
#include "binding/role.hpp"
#include "tarnwick/core/tool.hpp"

namespace tarnwick::py::tools {

inline constexpr Role<std::shared_ptr<core::Tool>> kToolRole{"tool", "Tool"};
// The tools of a remote server (McpTool): the agents' tool lists take them,
// extract_tool does not.
inline constexpr Role<std::shared_ptr<core::Tool>> kRemoteToolRole{"remote tool", "RemoteTool"};

// The kToolRole yield of a tool class T: the native tool, or null while a
// call holds the object exclusively, so that the taker raises its own
// refusal rather than a borrow conflict.
template <class T>
std::shared_ptr<core::Tool> tool_unless_held(PyObject* object) {
  if (Instance<T>::of(object)->borrow_count == kExclusivelyBorrowed) return nullptr;
  return Shared<T>::take(object)->native();
}

// The native tool of `object`, or null when it is no tool object (or one
// that a call holds exclusively). REQUIRES: the lock.
inline std::shared_ptr<core::Tool> find_tool(PyObject* object) {
  return yielded_in(kToolRole, object).value_or(nullptr);
}

// The same, raising ValueError "expected a tarnwick.tools tool
// (FunctionTool, BraveSearchTool, ...)" for any other object. REQUIRES: the lock.
inline std::shared_ptr<core::Tool> extract_tool(PyObject* object) {
  if (std::shared_ptr<core::Tool> tool = find_tool(object)) return tool;
  throw PendingError(PyExc_ValueError, "expected a tarnwick.tools tool (FunctionTool, BraveSearchTool, ...)");
}

}  // namespace tarnwick::py::tools
