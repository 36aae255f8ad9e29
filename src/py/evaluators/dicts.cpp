/*
 * Creates and reads the small dicts that the evaluators exchange with Python. Lookup uses
 * PyDict_GetItemWithError, where null means either absent or failed, so PyErr_Occurred must tell
 * the two apart before an empty Object is returned.
 */
#include "evaluators/evaluators.hpp"

namespace tarnwick::py::evaluators {

Object dict_of(std::initializer_list<Field> fields) {
  Object dict = Object::steal(PyDict_New());
  if (!dict) throw PythonErrorSet{};
  for (const Field& entry : fields) {
    if (PyDict_SetItemString(dict.get(), entry.key, entry.value.get()) != 0) throw PythonErrorSet{};
  }
  return dict;
}

Object dict_value(PyObject* dict, const char* key) {
  const Object key_object = Object::steal(PyUnicode_FromString(key));
  if (!key_object) throw PythonErrorSet{};
  PyObject* value = PyDict_GetItemWithError(dict, key_object.get());
  if (value == nullptr && PyErr_Occurred() != nullptr) throw PythonErrorSet{};
  return Object::borrow(value);
}

}  // namespace tarnwick::py::evaluators
