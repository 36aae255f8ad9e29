#include "module.hpp"

#include <cstdint>
#include <string>

#include "arguments.hpp"
#include "errors.hpp"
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
    PyObject* type_name = PyType_GetName(Py_TYPE(all));
    PyErr_Format(PyExc_TypeError, "'%S' object cannot be converted to 'PyList'", type_name);
    Py_XDECREF(type_name);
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

// Converts an int, or an object with __index__, to an unsigned 64-bit value.
// Negative and too large values raise OverflowError, as CPython reports them.
bool to_u64(PyObject* object, std::uint64_t& out) {
  PyObject* index = PyNumber_Index(object);
  if (index == nullptr) return false;
  const unsigned long long value = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = value;
  return true;
}

constexpr const char* kSumParameters[] = {"a", "b"};
constexpr Signature kSumSignature{"sum_as_string()", kSumParameters, 2};

PyObject* sum_as_string(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_boundary([&]() -> PyObject* {
  PyObject* values[2];
  if (!match_arguments(kSumSignature, args, nargs, kwnames, values)) return nullptr;
  std::uint64_t operands[2];
  for (std::size_t param_idx = 0; param_idx < 2; ++param_idx) {
    if (!to_u64(values[param_idx], operands[param_idx])) {
      name_argument_error(kSumParameters[param_idx]);
      return nullptr;
    }
  }
  const std::string digits = core::sum_decimal(operands[0], operands[1]);
  return PyUnicode_FromStringAndSize(digits.data(), static_cast<Py_ssize_t>(digits.size()));
  });
}

PyMethodDef sum_as_string_definition = {
    "sum_as_string", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(sum_as_string)),
    METH_FASTCALL | METH_KEYWORDS,
    "sum_as_string(a, b)\n--\n\nReturns the sum of two unsigned 64-bit integers as a decimal string."};

}  // namespace

bool init_module(PyObject* root) {
  PyObject* version = PyUnicode_FromString(core::kVersion);
  if (version == nullptr) return false;
  const bool added = add(root, "__version__", version);
  Py_DECREF(version);
  if (!added) return false;
  return add_function(root, &sum_as_string_definition);
}

}  // namespace tarnwick::py
