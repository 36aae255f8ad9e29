// Matching a call's positional and keyword arguments to declared parameters,
// with the TypeError texts Python users know, and naming the argument whose
// conversion failed. Every parameter may be given by position or by keyword;
// those without a default come first. REQUIRES: the interpreter lock.
#pragma once

#include <Python.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::py {

// The parameters of one callable, built once from its text signature and kept
// for the life of the process (one cell per generated entry point).
struct CallSignature {
  const char* class_name = nullptr;  // nullptr for module functions
  const char* function_name = nullptr;
  std::vector<PyObject*> names;     // interned str, one per parameter
  std::vector<PyObject*> defaults;  // the default's object; nullptr when required or "..."
  std::size_t required = 0;         // leading parameters without a default
  std::size_t positional_only = 0;  // leading parameters that no keyword may name
  bool is_ready = false;
  // The class of a static method, once its type exists (borrowed: a type
  // lives as long as the process); what a pickle finds the method on again.
  PyObject* owner = nullptr;

  // "Example.add()" for methods and constructors ("Example.__new__()"),
  // "sum_as_string()" for module functions.
  std::string description() const;
  // The parameter's name as UTF-8.
  std::string_view name(std::size_t index) const;
};

// Fills `signature` from a parameter list such as "(a, b=1)" unless it is
// already ready. Returns false with a Python exception set on failure.
bool prepare_signature(CallSignature& signature, const char* class_name, const char* function_name,
                       std::string_view parameter_list);

bool match_arguments_slow(const CallSignature& signature, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames, PyObject** out);

// Fills `out` (one borrowed reference per parameter: the argument, its
// default, or nullptr for an omitted "..." default) from a fast-call argument
// vector. Returns false with a TypeError set when an argument is missing,
// surplus, unexpected, given twice or a positional-only one given by keyword.
inline bool match_arguments(const CallSignature& signature, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames, PyObject** out) {
  if (kwnames == nullptr && static_cast<std::size_t>(nargs) == signature.names.size()) [[likely]] {
    for (Py_ssize_t index = 0; index < nargs; ++index) out[index] = args[index];
    return true;
  }
  return match_arguments_slow(signature, args, nargs, kwnames, out);
}

// The same for the tuple-and-dict convention of constructors.
bool match_tuple_and_dict(const CallSignature& signature, PyObject* args, PyObject* kwargs, PyObject** out);

// Re-raises a pending exception of exact type TypeError as
// "argument '{name}': {message}", keeping the original's cause. Any other
// pending exception is left as it is.
void name_argument_error(std::string_view name);

}  // namespace tarnwick::py
