/*
 * Builds the Python module `tarnwick_testing`: the import calls the exported initialiser, which
 * creates a bare module inside the call boundary and passes it to one registrar per probe group to
 * fill.
 */
#include <Python.h>

#include "binding/object.hpp"
#include "binding/errors.hpp"
#include "registrations.hpp"

namespace {
// Static because the module object keeps pointing at it; the method table is null since the
// registrars attach the functions.
PyModuleDef testing_definition = {
    PyModuleDef_HEAD_INIT, "tarnwick_testing", "Test-only probes of tarnwick's binding layer and bridge.",
    0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyObject* initialise() {
  tarnwick::py::Object module = tarnwick::py::Object::steal(PyModule_Create2(&testing_definition, 3));
  if (!module) return nullptr;
  // The chain stops at the first registrar to return false, so later groups are not attached and
  // the import fails as a whole.
  if (!tarnwick::testing::register_example_class(module.get()) ||
      !tarnwick::testing::register_bridge_probes(module.get()) ||
      !tarnwick::testing::register_stream_probes(module.get()) ||
      !tarnwick::testing::register_dict_probes(module.get()) ||
      !tarnwick::testing::register_agents_probes(module.get()) ||
      !tarnwick::testing::register_documents_probes(module.get()) ||
      !tarnwick::testing::register_tools_probes(module.get()) ||
      !tarnwick::testing::register_store_probes(module.get())) {
    return nullptr;
  }
  // Gives the owned reference to the interpreter, which expects a new one from an initialiser.
  return module.release();
}
}  // namespace

// Inside the call boundary, as the real module's initialiser: attaching a
// name may panic.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_tarnwick_testing() {
  return tarnwick::py::call_boundary([] { return initialise(); });
}
