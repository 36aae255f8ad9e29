/*
 * Finds the native tool behind a Python object: find_tool gives null when kToolRole yields none,
 * where extract_tool raises ValueError instead.
 */
#include "binding/errors.hpp"
#include "tools/extract.hpp"


namespace tarnwick::py::tools {

std::shared_ptr<core::Tool> find_tool(PyObject* object) {
  return yielded_in(kToolRole, object).value_or(nullptr);
}

std::shared_ptr<core::Tool> extract_tool(PyObject* object) {
  if (std::shared_ptr<core::Tool> tool = find_tool(object)) return tool;
  throw PendingError(PyExc_ValueError, "expected a tarnwick.tools tool (FunctionTool, BraveSearchTool, ...)");
}

}  // namespace tarnwick::py::tools
