/*
 * Backs the binding templates with code that needs no template parameter: borrow-conflict errors,
 * release of a half-made object, naming of the argument that failed conversion, and attaching a
 * module function from its compile-time entry.
 */
#include "binding/bind.hpp"

#include <fmt/format.h>

#include "binding/attach.hpp"

namespace tarnwick::py {

namespace instance_internal {

void throw_already_borrowed() { throw PendingError(PyExc_RuntimeError, "Already borrowed"); }

void throw_already_mutably_borrowed() { throw PendingError(PyExc_RuntimeError, "Already mutably borrowed"); }

// Frees through the type's tp_free slot, so no dealloc runs on a value that was never built. The
// type is read first because the object's memory is gone when its reference is dropped.
void discard_uninitialised(PyObject* object) noexcept {
  PyTypeObject* type = Py_TYPE(object);
  auto free_memory = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_memory(object);
  Py_DECREF(type);
}

}  // namespace instance_internal

namespace bind_internal {

// Call only inside a catch handler, since the bare throw needs a current exception. For parameters
// (a, b), index 1 gives "argument 'b': ...".
void rethrow_named(const CallSignature& signature, std::size_t index) {
  try {
    throw;
  } catch (const PendingError& error) {
    // Only an exact TypeError gets the name; a RuntimeError of a borrow
    // conflict or a ValueError of the value's own check passes unchanged.
    if (error.exception_class() != PyExc_TypeError) throw;
    throw PendingError(PyExc_TypeError, fmt::format("argument '{}': {}", signature.name(index), error.what()));
  } catch (const PythonErrorSet&) {
    name_argument_error(signature.name(index));
    throw;
  }
}

}  // namespace bind_internal

bool add_function(PyObject* module, const FunctionEntry& entry, const char* qualified_module) {
  if (entry.signature != nullptr) {
    const std::string_view list = signature_of_docstring(entry.doc, entry.name);
    if (!prepare_signature(*entry.signature, nullptr, entry.name, list)) return false;
  }
  // CPython keeps a pointer to this record, so it must outlive the function object.
  PyMethodDef& definition = *entry.definition;
  if (entry.fast != nullptr) {
    definition = {entry.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry.fast)),
                  METH_FASTCALL | METH_KEYWORDS, entry.doc};
  } else {
    definition = {entry.name, entry.plain, METH_NOARGS, entry.doc};
  }
  return add_function(module, &definition, qualified_module);
}

}  // namespace tarnwick::py
