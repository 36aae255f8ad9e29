/*
 * Hands one message object to the list conversion inside a temporary list and moves the converted
 * message out.
 */
#include "memory/message_dict.hpp"

#include <utility>
#include <vector>

#include "binding/errors.hpp"
#include "binding/object.hpp"
#include "providers/messages.hpp"

namespace tarnwick::py::memory {

core::Message message_from_dict(PyObject* object) {
  const Object list = Object::steal(PyList_New(1));
  if (!list) throw PythonErrorSet{};
  PyList_SetItem(list.get(), 0, Py_NewRef(object));  // steals the new reference; cannot fail here
  std::vector<core::Message> messages = providers::messages_from_py(list.get());
  // back() on an empty vector is undefined behaviour, so this check must come before the move.
  if (messages.empty()) throw PendingError(PyExc_ValueError, "empty message");
  return std::move(messages.back());
}

}  // namespace tarnwick::py::memory
