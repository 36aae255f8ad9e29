// The extension's single exported symbol.
#include <Python.h>

#include <atomic>
#include <cstdint>

#include "binding/object.hpp"
#include "binding/errors.hpp"
#include "binding/lock.hpp"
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
// initialisation hands out the same object. A failed one leaves it empty, so
// the next import builds the tree again (reusing the type objects).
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
  if (finished_root != nullptr) return Py_NewRef(finished_root);
  tarnwick::py::keep_python_off_untold_stacks();
  tarnwick::py::name_host_sqlite();
  const tarnwick::py::Object root = tarnwick::py::Object::steal(PyModule_Create2(&root_definition, 3));
  if (!root || !tarnwick::py::init_module(root.get()) || !tarnwick::py::add_type_placeholders(root.get())) {
    return nullptr;
  }
  finished_root = Py_NewRef(root.get());
  return Py_NewRef(root.get());
}

}  // namespace

// Runs inside the call boundary like every entry from Python: a panic while
// building the tree becomes the panic exception of the import statement.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_tarnwick() {
  return tarnwick::py::call_boundary([] { return initialise(); });
}
