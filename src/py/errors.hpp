// How native failures become Python exceptions: the one place where errors
// cross into Python. Bodies of bindings throw; call_boundary catches and
// translates. Requires the interpreter lock unless stated otherwise.
#pragma once

#include <Python.h>

#include <exception>
#include <string>
#include <utility>

namespace tarnwick::py {

// Thrown after a CPython call failed and left its exception set: the boundary
// passes that exception on unchanged.
struct PythonErrorSet {};

// A Python exception to raise later, built without the lock: the exception
// class (a built-in, e.g. PyExc_ValueError) and its message.
class PendingError : public std::exception {
 public:
  PendingError(PyObject* exception_class, std::string message)
      : class_(exception_class), message_(std::move(message)) {}
  PyObject* exception_class() const noexcept { return class_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  PyObject* class_;  // a built-in exception class: immortal for our purposes
  std::string message_;
};

// A failure that should not happen: reaches Python as the panic exception.
class Panic : public std::exception {
 public:
  explicit Panic(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// The panic exception class, derived from BaseException, created once.
PyObject* panic_exception_class();

// Sets the Python exception for the exception being handled. Call only inside
// a catch block. Core errors become RuntimeError with their display text;
// anything unknown becomes the panic exception.
void raise_current_exception() noexcept;

// Runs `body` (returning a new reference, or nullptr with an exception set)
// as one entry from Python: every C++ exception becomes a Python exception.
template <class Body>
PyObject* call_boundary(Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    raise_current_exception();
    return nullptr;
  }
}

}  // namespace tarnwick::py
