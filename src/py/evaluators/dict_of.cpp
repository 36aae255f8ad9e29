/*
 * Builds a Python dict from key and value fields in the order given, throwing PythonErrorSet when
 * a CPython call fails.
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

}  // namespace tarnwick::py::evaluators
