// Building the event dicts of the agents' iterators: keys in the order they
// are put, values converted by the binding layer (std::nullopt gives None).
//
//   return EventDict("tool_result").put("iteration", n).put("tool", name).release();
//
// REQUIRES: the interpreter lock.
#pragma once

#include <Python.h>

#include <string_view>
#include <utility>

#include "binding/convert.hpp"
#include "binding/errors.hpp"
#include "binding/json.hpp"
#include "binding/object.hpp"
#include "tarnwick/core/json.hpp"
#include "tarnwick/core/model.hpp"

namespace tarnwick::py::agents {

class EventDict {
 public:
  EventDict() : dict_(Object::steal(PyDict_New())) {
    if (!dict_) throw PythonErrorSet{};
  }
  explicit EventDict(const char* type) : EventDict() { put("type", type); }

  // Sets dict[key] to `value` converted to Python.
  EventDict& put(const char* key, const char* value) {
    return put_object(key, Object::steal(checked(to_python(std::string_view(value)))));
  }
  template <class V>
  EventDict& put(const char* key, V&& value) {
    return put_object(key, Object::steal(checked(to_python(std::forward<V>(value)))));
  }
  // Sets dict[key] to the new reference `value`.
  EventDict& put_object(const char* key, Object value) {
    if (PyDict_SetItemString(dict_.get(), key, value.get()) != 0) throw PythonErrorSet{};
    return *this;
  }
  // Sets dict[key] to the Python form of a JSON value.
  EventDict& put_json(const char* key, const core::BoxedJson& value) {
    return put_object(key, Object::steal(checked(json_to_py(*value))));
  }
  Object release() { return std::move(dict_); }

 private:
  static PyObject* checked(PyObject* object) {
    if (object == nullptr) throw PythonErrorSet{};
    return object;
  }
  Object dict_;
};

// The dict of a chat stream event as the broadcast and multiplex iterators
// give it: {"delta", "text"}, {"tool_call_delta", "index", "id", "name",
// "arguments_delta"} (None when absent), {"done", "text", "finish_reason"
// (lower case), "model"} (no usage); the dict is `dict`, which may already
// hold keys that come first.
Object chat_event_dict(EventDict dict, const core::ChatStreamEvent& event);

}  // namespace tarnwick::py::agents
