#include "agents/helpers.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string_view>

#include "binding/convert.hpp"
#include "binding/dict.hpp"
#include "tarnwick/core/json.hpp"
#include "tools/extract.hpp"

namespace tarnwick::py::agents {

namespace {

PyObject* checked(PyObject* object) {
  if (object == nullptr) throw PythonErrorSet{};
  return object;
}

Object text(std::string_view value) { return Object::steal(checked(to_python(value))); }

}  // namespace

std::vector<std::shared_ptr<core::Tool>> extract_tool_list(const List& list, const char* failure_text,
                                                           SourceObjects& sources) {
  std::vector<std::shared_ptr<core::Tool>> tools;
  std::vector<const core::Tool*> kept;
  const Py_ssize_t initial_length = PyList_Size(list.get());
  for (Py_ssize_t index = 0; index < std::min(initial_length, PyList_Size(list.get())); ++index) {
    const Object element = Object::borrow(PyList_GetItem(list.get(), index));
    std::shared_ptr<core::Tool> tool = tools::find_tool(element.get());
    if (!tool) tool = yielded_in(tools::kRemoteToolRole, element.get()).value_or(nullptr);
    if (!tool) throw PendingError(PyExc_ValueError, failure_text);
    if (std::find(kept.begin(), kept.end(), tool.get()) == kept.end()) {
      kept.push_back(tool.get());
      sources.add(PyRef::borrow(element.get()), tool);
    }
    tools.push_back(std::move(tool));
  }
  return tools;
}

Object message_to_dict(const core::Message& message) {
  Object dict = Object::steal(checked(PyDict_New()));
  set_item(dict.get(), "role", text(core::role_name(message.role)));
  set_item(dict.get(), "content", text(message.text()));
  if (!message.tool_calls.empty()) {
    Object calls = Object::steal(checked(PyList_New(static_cast<Py_ssize_t>(message.tool_calls.size()))));
    Py_ssize_t index = 0;
    for (const core::ToolCall& call : message.tool_calls) {
      Object entry = Object::steal(checked(PyDict_New()));
      set_item(entry.get(), "id", text(call.id));
      set_item(entry.get(), "name", text(call.name));
      set_item(entry.get(), "arguments", text(core::to_json_text(*call.arguments)));
      PyList_SetItem(calls.get(), index++, entry.release());
    }
    set_item(dict.get(), "tool_calls", std::move(calls));
  }
  if (message.tool_call_id) set_item(dict.get(), "tool_call_id", text(*message.tool_call_id));
  return dict;
}

Object agent_result_to_dict(const core::AgentState& state) {
  Object dict = Object::steal(checked(PyDict_New()));
  set_item(dict.get(), "iterations", Object::steal(checked(PyLong_FromUnsignedLong(state.iterations))));
  Object messages = Object::steal(checked(PyList_New(static_cast<Py_ssize_t>(state.messages.size()))));
  Py_ssize_t index = 0;
  for (const core::Message& message : state.messages) PyList_SetItem(messages.get(), index++, message_to_dict(message).release());
  set_item(dict.get(), "messages", std::move(messages));
  return dict;
}

}  // namespace tarnwick::py::agents
