#include "node_results.hpp"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "binding/convert.hpp"
#include "binding/instance.hpp"
#include "binding/json.hpp"
#include "callback.hpp"
#include "graph.hpp"
#include "graph_adapters.hpp"
#include "send_state.hpp"
#include "tarnwick/graph/json_state.hpp"

namespace tarnwick::py {
namespace node_results {

using graph::Json;

const ResultKeys& result_keys() {
  // Kept for the life of the process, like the module's type objects.
  static const ResultKeys keys{interned_str("__update__"), interned_str("__goto__"), interned_str("__sends__"),
                               interned_str("goto"), interned_str("update")};
  return keys;
}

// The value under `key`, or null when absent. A containment test that
// raises counts as absent.
PyObject* find_item(PyObject* dict, PyObject* key) {
  if (!PyDict_CheckExact(dict)) {
    const int contained = PySequence_Contains(dict, key);
    if (contained != 1) {
      if (contained < 0) PyErr_Clear();
      return nullptr;
    }
  }
  PyObject* value = PyDict_GetItemWithError(dict, key);
  if (value == nullptr && PyErr_Occurred()) throw PythonErrorSet{};
  return value;
}

// UTF-8 of a str item, or nullopt (error cleared) for a str that has none.
std::optional<std::string> str_text(PyObject* item) {
  Py_ssize_t length = 0;
  const char* text = PyUnicode_AsUTF8AndSize(item, &length);
  if (text == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(text, static_cast<std::size_t>(length));
}

void read_goto(PyObject* goto_value, graph::NodeOutput& output) {
  if (PyUnicode_Check(goto_value)) {
    output.add_goto(FromPython<std::string>::convert(goto_value));
  } else if (PyList_Check(goto_value)) {
    for_each_str_item(goto_value, [&](std::string name) { output.add_goto(std::move(name)); });
  } else {
    throw CallbackRefusal{"__goto__ must be a str or list[str]"};
  }
}

// A Send anywhere but in the "__sends__" list would be stored as its text
// (in an update) or skipped (in a router's or "__goto__"'s list): the run
// would report success having sent nothing.
constexpr std::string_view kHowToSend = "to send, return {\"__sends__\": [Send(node, update), ...]} from a node";
const std::string kMisplacedSend = fmt::format("a Send was returned outside \"__sends__\"; {}", kHowToSend);
const std::string kRouterSend = fmt::format("a router cannot send; {}", kHowToSend);

// Whether a Send is `value` or sits inside its lists, tuples and dict values.
// Called after the value converted, so it is known to end (the conversion
// refuses nesting that contains itself); the depth bound covers a value that
// a str() changed since.
bool holds_send(PyObject* value, int depth) {
  if (value == Py_None || PyUnicode_CheckExact(value) || PyLong_CheckExact(value) || PyFloat_CheckExact(value) ||
      PyBool_Check(value) || depth > 2000) {
    return false;
  }
  if (PyList_Check(value)) {
    for (Py_ssize_t index = 0; index < PyList_Size(value); ++index) {
      const Object item = Object::borrow(PyList_GetItem(value, index));
      if (holds_send(item.get(), depth + 1)) return true;
    }
    return false;
  }
  if (PyTuple_Check(value)) {
    for (Py_ssize_t index = 0; index < PyTuple_Size(value); ++index) {
      if (holds_send(PyTuple_GetItem(value, index), depth + 1)) return true;
    }
    return false;
  }
  if (PyDict_Check(value)) {
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    while (PyDict_Next(value, &position, &key, &item)) {
      if (holds_send(item, depth + 1)) return true;
    }
    return false;
  }
  return is_instance<Send>(value);
}

// Whether a Send is inside a value converted since the general count was
// `count_before`: one that held only exact built-in types holds none, and
// is not walked again.
bool held_send(PyObject* value, std::uint64_t count_before) {
  return py_to_json_general_count() != count_before && holds_send(value);
}

graph::Send read_send(PyObject* item, const ResultKeys& keys) {
  if (is_instance<Send>(item)) {
    const Shared<Send> send = extract_ref<Send>(item);
    return graph::Send{send->goto_node, py_to_json(send->update.get())};
  }
  if (!PyDict_Check(item)) throw CallbackRefusal{"__sends__ items must be Send or dict"};
  PyObject* goto_value = PyDict_GetItemWithError(item, keys.send_goto);
  if (goto_value == nullptr) {
    if (PyErr_Occurred()) throw PythonErrorSet{};
    throw CallbackRefusal{"__sends__ dict missing 'goto'"};
  }
  const Object held_goto = Object::borrow(goto_value);
  std::string goto_node = FromPython<std::string>::convert(held_goto.get());
  PyObject* update_value = PyDict_GetItemWithError(item, keys.send_update);
  if (update_value == nullptr && PyErr_Occurred()) throw PythonErrorSet{};
  const Object held_update = Object::borrow(update_value);
  return graph::Send{std::move(goto_node), update_value == nullptr ? Json() : py_to_json(held_update.get())};
}

// The form of a Send's update, or null when it cannot be made (a value
// nested past the recursion limit): the Send's node then converts the JSON
// value itself, and it is that activation which fails, as without forms.
std::shared_ptr<const void> form_of(const std::shared_ptr<SentUpdates>& updates, const Json& update) {
  try {
    return std::shared_ptr<const void>(updates, &updates->add(update));
  } catch (const PythonErrorSet&) {
    PyErr_Clear();
  } catch (const PendingError&) {
  }
  return nullptr;
}

// Each Send with an update object carries it as its node will read it too
// (SentUpdates): made here, under the lock the node's call holds anyway,
// rather than from the update's JSON value at the Send's activation, after
// the run's checkpoint has taken that value itself instead of a copy.
void read_sends(PyObject* sends_value, graph::NodeOutput& output, const ResultKeys& keys) {
  if (!PyList_Check(sends_value)) throw CallbackRefusal{"__sends__ must be a list"};
  const auto size = static_cast<std::size_t>(PyList_Size(sends_value));
  output.sends.reserve(size);
  std::shared_ptr<SentUpdates> updates;
  for (Py_ssize_t index = 0; index < PyList_Size(sends_value); ++index) {
    const Object item = Object::borrow(PyList_GetItem(sends_value, index));
    // Given its form where it lies: a fan-out reads a Send per activation.
    graph::Send& send = output.sends.emplace_back(read_send(item.get(), keys));
    if (send.update.is_object()) {
      if (!updates) {
        updates = std::make_shared<SentUpdates>();
        updates->keys.reserve(size);
        updates->values.reserve(size);
      }
      send.update_form = form_of(updates, send.update);
    }
  }
}

// Whether `dict` is known to hold none of the three keys of a structured
// result from one walk over its keys, rather than three lookups: a small
// exact dict whose keys are all exact str. A key equal to one of the three
// is told by its length first.
bool surely_plain_result(PyObject* dict, const ResultKeys& keys) {
  constexpr Py_ssize_t kMostWalked = 8;
  if (!PyDict_CheckExact(dict)) return false;
  const Py_ssize_t size = PyDict_Size(dict);
  if (size > kMostWalked) return false;
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  // As many steps as the dict has keys: no step more to learn there is none.
  for (Py_ssize_t index = 0; index < size && PyDict_Next(dict, &position, &key, &value); ++index) {
    if (key == keys.update || key == keys.goto_nodes || key == keys.sends || !PyUnicode_CheckExact(key)) return false;
    switch (PyUnicode_GetLength(key)) {
      case 8:  // "__goto__"
        if (PyUnicode_Compare(key, keys.goto_nodes) == 0) return false;
        break;
      case 9:  // "__sends__"
        if (PyUnicode_Compare(key, keys.sends) == 0) return false;
        break;
      case 10:  // "__update__"
        if (PyUnicode_Compare(key, keys.update) == 0) return false;
        break;
      default:
        break;
    }
  }
  return true;
}

// A result dict that is the update itself.
graph::NodeOutput read_plain_result(PyObject* dict) {
  const std::uint64_t count_before = py_to_json_general_count();
  Json update = py_dict_to_json_object(dict);
  if (held_send(dict, count_before)) throw CallbackRefusal{kMisplacedSend};
  return graph::NodeOutput::with_update(std::move(update));
}

// The result dict of a node: a structured result when it holds any of the
// three keys, the update itself otherwise.
graph::NodeOutput read_dict_result(PyObject* dict, const ResultKeys& keys) {
  if (surely_plain_result(dict, keys)) return read_plain_result(dict);
  // Held while read: converting one value may run code that changes the dict.
  const Object update_value = Object::borrow(find_item(dict, keys.update));
  const Object goto_value = Object::borrow(find_item(dict, keys.goto_nodes));
  const Object sends_value = Object::borrow(find_item(dict, keys.sends));
  if (!update_value && !goto_value && !sends_value) return read_plain_result(dict);

  graph::NodeOutput output = graph::NodeOutput::with_update(Json::object());
  if (update_value) {
    const std::uint64_t count_before = py_to_json_general_count();
    Json update = py_to_json(update_value.get());
    if (held_send(update_value.get(), count_before)) throw CallbackRefusal{kMisplacedSend};
    if (!update.is_null()) output.update = std::move(update);
  }
  if (goto_value) {
    if (holds_send(goto_value.get())) throw CallbackRefusal{kMisplacedSend};
    read_goto(goto_value.get(), output);
  }
  if (sends_value) read_sends(sends_value.get(), output, keys);
  return output;
}

graph::NodeOutput read_result(PyObject* result, const ResultKeys& keys) {
  if (result == Py_None) return graph::NodeOutput::with_update(Json::object());
  if (PyDict_Check(result)) return read_dict_result(result, keys);
  Json update = Json::object();
  const std::uint64_t count_before = py_to_json_general_count();
  update["value"] = py_to_json(result);
  if (held_send(result, count_before)) throw CallbackRefusal{kMisplacedSend};
  return graph::NodeOutput::with_update(std::move(update));
}

}  // namespace node_results

graph::Json state_to_json(PyObject* state) {
  const std::uint64_t count_before = py_to_json_general_count();
  graph::Json converted = py_dict_to_json_object(state);
  if (node_results::held_send(state, count_before)) {
    throw PendingError(PyExc_ValueError, fmt::format("a state cannot hold a Send; {}", node_results::kHowToSend));
  }
  return converted;
}

}  // namespace tarnwick::py
