// Matching a call's positional and keyword arguments to declared parameters,
// with the TypeError texts Python users know. Requires the interpreter lock.
#pragma once

#include <Python.h>

#include <span>
#include <string>

namespace tarnwick::py {

// The parameters of one callable. Every parameter may be given by position or
// by keyword; those without a default come first.
struct Signature {
  // "sum_as_string()" for a function, "OpenAIChat.invoke()" for a method.
  const char* description;
  std::span<const char* const> names;
  std::size_t required;  // how many leading parameters have no default
};

// Fills `out` (one borrowed reference or nullptr per parameter) from a
// fast-call argument vector. Returns false with a TypeError set when an
// argument is missing, surplus, unexpected or given twice.
bool match_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, std::span<PyObject*> out);

// Re-raises a pending exception of exact type TypeError as
// "argument '{name}': {message}", keeping the original's cause. Any other
// pending exception is left as it is.
void name_argument_error(const char* name);

}  // namespace tarnwick::py
