// The extension's single exported symbol.
#include <Python.h>

#include <atomic>
#include <cstdint>

#include "module.hpp"

namespace {

PyModuleDef root_definition = {
    PyModuleDef_HEAD_INIT,
    "tarnwick",
    "",  // the root module's docstring is empty by design
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The first interpreter to import the module; the module keeps process-wide
// state (the runtime, type objects), so sub-interpreters are refused.
std::atomic<std::int64_t> owning_interpreter{-1};
// The finished root module, kept for the life of the process: a second
// initialisation hands out the same object.
PyObject* finished_root = nullptr;

PyObject* initialise() {
  const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (interpreter == -1) return nullptr;
  std::int64_t expected = -1;
  if (!owning_interpreter.compare_exchange_strong(expected, interpreter) && expected != interpreter) {
    PyErr_SetString(PyExc_ImportError,
                    "tarnwick does not support sub-interpreters: it was already imported by another interpreter");
    return nullptr;
  }
  if (finished_root != nullptr) {
    Py_INCREF(finished_root);
    return finished_root;
  }
  PyObject* root = PyModule_Create2(&root_definition, 3);
  if (root == nullptr) return nullptr;
  if (!tarnwick::py::init_module(root)) {
    Py_DECREF(root);
    return nullptr;
  }
  Py_INCREF(root);
  finished_root = root;
  return root;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_tarnwick() {
  try {
    return initialise();
  } catch (const std::exception& error) {
    PyErr_Format(PyExc_SystemError, "tarnwick failed to initialise: %s", error.what());
    return nullptr;
  }
}
