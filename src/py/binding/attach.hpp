// Attaching names to a module: every name attached is first appended to the
// module's __all__, so __all__ lists the public names in the order they were
// attached. REQUIRES: the interpreter lock. The functions return false with
// a Python exception set on failure; a failure of CPython to create the name
// or to append to __all__ throws Panic.
#pragma once

#include <Python.h>

namespace tarnwick::py {

// `object` itself, a new reference to a small object CPython was asked to
// create (a name, a text). When it could not, there is nothing sensible to
// report but the error itself: prints it and throws Panic "Python API call
// failed".
PyObject* created(PyObject* object);

// Appends `name` to module.__all__ (creating the list on first use), then sets
// the attribute. Steals nothing: `value` stays owned by the caller. An
// __all__ that is not a list fails with the conversion error.
bool add(PyObject* module, const char* name, PyObject* value);

// Creates a function bound to `module` from a static definition and adds it
// under its own name. Its __module__ is `qualified_module` when given (the
// dotted name a submodule is imported by), else the module's __name__.
bool add_function(PyObject* module, PyMethodDef* definition, const char* qualified_module = nullptr);

}  // namespace tarnwick::py
