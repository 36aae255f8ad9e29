/*
 * Turns a Python list of tool objects into native tool handles, and native messages and final
 * agent states into Python dicts. The reader fills two results side by side: the handles an agent
 * will call, and the record of which Python object stands behind each native. On the way out, the
 * state's dict is built from the message dicts, so both share one message format.
 */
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

}  // namespace

std::vector<std::shared_ptr<core::Tool>> extract_tool_list(const List& list, const char* failure_text,
                                                           SourceObjects& sources) {
  std::vector<std::shared_ptr<core::Tool>> tools;
  // Identity is compared by address: for [a, b, a] three handles are returned but `sources` gets
  // two entries. The raw pointers stay valid because `tools` holds a handle to each.
  std::vector<const core::Tool*> kept;
  const Py_ssize_t initial_length = PyList_Size(list.get());
  // Reading an element can change the list, so items appended meanwhile are ignored and a
  // shortened list ends the loop early.
  for (Py_ssize_t index = 0; index < std::min(initial_length, PyList_Size(list.get())); ++index) {
    const Object element = Object::borrow(PyList_GetItem(list.get(), index));
    std::shared_ptr<core::Tool> tool = tools::find_tool(element.get());
    // An absent remote tool becomes null too, so one check below covers both lookups.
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
  DictBuilder dict;
  dict.put("role", core::role_name(message.role)).put("content", message.text());
  if (!message.tool_calls.empty()) {
    Object calls = checked_object(PyList_New(static_cast<Py_ssize_t>(message.tool_calls.size())));
    Py_ssize_t index = 0;
    for (const core::ToolCall& call : message.tool_calls) {
      Object entry = dict_of({{"id", call.id}, {"name", call.name}, {"arguments", core::to_json_text(*call.arguments)}});
      // PyList_SetItem takes over the reference, hence the release.
      PyList_SetItem(calls.get(), index++, entry.release());
    }
    dict.put("tool_calls", std::move(calls));
  }
  if (message.tool_call_id) dict.put("tool_call_id", *message.tool_call_id);
  return dict.release();
}

Object agent_result_to_dict(const core::AgentState& state) {
  Object messages = checked_object(PyList_New(static_cast<Py_ssize_t>(state.messages.size())));
  Py_ssize_t index = 0;
  for (const core::Message& message : state.messages) PyList_SetItem(messages.get(), index++, message_to_dict(message).release());
  return dict_of({{"iterations", state.iterations}, {"messages", std::move(messages)}});
}

}  // namespace tarnwick::py::agents
