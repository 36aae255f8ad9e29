/*
 * Builds function objects and publishes values on a module; add_function hands its new object to
 * add, so functions and plain values share one path for updating the export list.
 */
#include "binding/attach.hpp"

#include "binding/convert.hpp"
#include "binding/errors.hpp"

namespace tarnwick::py {

PyObject* created(PyObject* object) {
  if (object != nullptr) return object;
  PyErr_PrintEx(0);
  throw Panic("Python API call failed");
}

bool add(PyObject* module, const char* name, PyObject* value) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    // Only a missing list is made good here; any other lookup error stays set for the caller.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr || PyObject_SetAttrString(module, "__all__", all) != 0) {
      Py_XDECREF(all);
      return false;
    }
  }
  // Both branches arrive owning one reference to `all`, since setting the attribute takes its own.
  if (!PyList_Check(all)) {
    const PendingError error = conversion_error(all, kListName);
    Py_DECREF(all);
    error.raise();
    return false;
  }
  PyObject* name_object = created(PyUnicode_FromString(name));
  const bool appended = PyList_Append(all, name_object) == 0;
  Py_DECREF(name_object);
  Py_DECREF(all);
  if (!appended) {
    PyErr_PrintEx(0);
    throw Panic("could not append __name__ to __all__");
  }
  // Duplicates are not checked: adding "f" twice lists it twice, and the later value replaces the
  // earlier.
  return PyObject_SetAttrString(module, name, value) == 0;
}

bool add_function(PyObject* module, PyMethodDef* definition, const char* qualified_module) {
  PyObject* module_name =
      qualified_module != nullptr ? created(PyUnicode_FromString(qualified_module)) : PyModule_GetNameObject(module);
  // Null can only come from PyModule_GetNameObject, as created() throws instead.
  if (module_name == nullptr) return false;
  PyObject* function = PyCMethod_New(definition, module, module_name, nullptr);
  Py_DECREF(module_name);
  if (function == nullptr) return false;
  const bool added = add(module, definition->ml_name, function);
  Py_DECREF(function);
  return added;
}

}  // namespace tarnwick::py
