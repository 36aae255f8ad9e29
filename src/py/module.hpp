// Building the module tree: attaching names to a module (each first appended
// to the module's __all__), submodules and their entries in sys.modules.
// Every function requires the interpreter lock and returns false with a Python
// exception set on failure.
#pragma once

#include <Python.h>

namespace tarnwick::py {

// Appends `name` to module.__all__ (creating the list on first use), then sets
// the attribute. Steals nothing: `value` stays owned by the caller.
bool add(PyObject* module, const char* name, PyObject* value);

// Creates a function bound to `module` from a static definition and adds it
// under its own __name__.
bool add_function(PyObject* module, PyMethodDef* definition);

// Adds `submodule` to `parent` under its short name and enters it in
// sys.modules as "tarnwick.<short name>".
bool add_submodule(PyObject* parent, PyObject* submodule);

// Builds the whole public tree on a fresh root module.
bool init_module(PyObject* root);

}  // namespace tarnwick::py
