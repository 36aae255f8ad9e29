#include <Python.h>

#include "registrations.hpp"

namespace {
PyModuleDef testing_definition = {
    PyModuleDef_HEAD_INIT, "tarnwick_testing", "Test-only probes of tarnwick's binding layer and bridge.",
    0, nullptr, nullptr, nullptr, nullptr, nullptr,
};
}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_tarnwick_testing() {
  PyObject* module = PyModule_Create2(&testing_definition, 3);
  if (module == nullptr) return nullptr;
  if (!tarnwick::testing::register_example_class(module) || !tarnwick::testing::register_bridge_probes(module)) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
