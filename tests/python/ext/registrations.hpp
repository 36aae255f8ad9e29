// Registration functions of the test-only module's parts.
#pragma once

#include <Python.h>

namespace tarnwick::testing {

// Each adds its classes and functions to `module`; false with an exception set on failure.
bool register_example_class(PyObject* module);
bool register_bridge_probes(PyObject* module);
bool register_stream_probes(PyObject* module);
bool register_dict_probes(PyObject* module);
bool register_agents_probes(PyObject* module);
bool register_documents_probes(PyObject* module);
bool register_tools_probes(PyObject* module);
bool register_store_probes(PyObject* module);

}  // namespace tarnwick::testing
