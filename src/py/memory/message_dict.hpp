// The one conversion of a single message dict for the classes of
// `tarnwick.memory` (memories and chat histories): the dict goes through the
// message-list conversion of the chat classes as a one-item list, so that a
// memory refuses exactly what a chat model refuses, with the same texts.
//
// REQUIRES: the interpreter lock.
#pragma once

#include <Python.h>

#include <utility>
#include <vector>

#include "binding/errors.hpp"
#include "binding/object.hpp"
#include "providers/messages.hpp"
#include "tarnwick/core/message.hpp"

namespace tarnwick::py::memory {

// The message `object` holds: {"role": ..., "content": str | [parts],
// "cache": bool (optional)}. Raises the conversion's exceptions unchanged
// (ValueError "message must be dict", "missing 'role'", "bad role: {}", ...;
// the str conversion's TypeError for a role or part type that is not a
// str); ValueError "empty message" should the conversion give nothing.
inline core::Message message_from_dict(PyObject* object) {
  const Object list = Object::steal(PyList_New(1));
  if (!list) throw PythonErrorSet{};
  PyList_SetItem(list.get(), 0, Py_NewRef(object));  // steals the new reference; cannot fail here
  std::vector<core::Message> messages = providers::messages_from_py(list.get());
  if (messages.empty()) throw PendingError(PyExc_ValueError, "empty message");
  return std::move(messages.back());
}

}  // namespace tarnwick::py::memory
