#include "module.hpp"

#include <cstdint>
#include <string>

#include "binding/bind.hpp"
#include "tarnwick/core/decimal.hpp"
#include "tarnwick/core/version.hpp"

namespace tarnwick::py {

bool add(PyObject* module, const char* name, PyObject* value) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr || PyObject_SetAttrString(module, "__all__", all) != 0) {
      Py_XDECREF(all);
      return false;
    }
  }
  if (!PyList_Check(all)) {
    const PendingError error = conversion_error(all, kListName);
    PyErr_SetString(error.exception_class(), error.what());
    Py_DECREF(all);
    return false;
  }
  PyObject* name_object = PyUnicode_FromString(name);
  const bool appended = name_object != nullptr && PyList_Append(all, name_object) == 0;
  Py_XDECREF(name_object);
  Py_DECREF(all);
  if (!appended) return false;
  return PyObject_SetAttrString(module, name, value) == 0;
}

bool add_function(PyObject* module, PyMethodDef* definition) {
  PyObject* module_name = PyModule_GetNameObject(module);
  if (module_name == nullptr) return false;
  PyObject* function = PyCMethod_New(definition, module, module_name, nullptr);
  Py_DECREF(module_name);
  if (function == nullptr) return false;
  const bool added = add(module, definition->ml_name, function);
  Py_DECREF(function);
  return added;
}

bool add_submodule(PyObject* parent, PyObject* submodule) {
  const char* short_name = PyModule_GetName(submodule);
  if (short_name == nullptr || !add(parent, short_name, submodule)) return false;
  PyObject* sys = PyImport_ImportModule("sys");
  if (sys == nullptr) return false;
  PyObject* modules = PyObject_GetAttrString(sys, "modules");
  Py_DECREF(sys);
  if (modules == nullptr) return false;
  const std::string dotted = std::string("tarnwick.") + short_name;
  const bool published = PyMapping_SetItemString(modules, dotted.c_str(), submodule) == 0;
  Py_DECREF(modules);
  return published;
}

namespace {

std::string sum_as_string(std::uint64_t a, std::uint64_t b) { return core::sum_decimal(a, b); }

constexpr FunctionEntry kSumAsString = function<&sum_as_string>(
    "sum_as_string",
    "sum_as_string(a, b)\n--\n\nReturns the sum of two unsigned 64-bit integers as a decimal string.");

}  // namespace

bool init_module(PyObject* root) {
  PyObject* version = PyUnicode_FromString(core::kVersion);
  if (version == nullptr) return false;
  const bool added = add(root, "__version__", version);
  Py_DECREF(version);
  if (!added) return false;
  return add_function(root, kSumAsString);
}

}  // namespace tarnwick::py
