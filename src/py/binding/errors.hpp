// How native failures become Python exceptions, and the bookkeeping of every
// entry from Python: the one place where errors cross into Python. Bodies of
// bindings throw; call_boundary catches and translates.
//
// The module defines no exception class of its own but the panic type (a
// BaseException subclass, for what should never happen), so callers catch
// the built-in exceptions. A core error's kind may choose its class
// (exception_class_of): subsystem errors that render their own text carry a
// kind of their own, and no binding catches them by hand. The kit's
// Cancelled and the JSON reader's JsonError, when no layer wrapped them,
// still read as operation errors, never as panics.
//
// Interpreter-lock bookkeeping: each thread counts how many times it holds the
// interpreter lock through the module (entries from Python, callback
// adapters). The bridge sets the count to 0 while it has released the lock.
// Python references dropped by a thread without the lock are queued and
// released by the next thread that takes the lock through the module.
//
// Requires the interpreter lock unless stated otherwise.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "tarnwick/core/error.hpp"

namespace tarnwick::py {

// Thrown after a CPython call failed and left its exception set: the boundary
// passes that exception on unchanged.
struct PythonErrorSet {};

// Takes the current Python exception as one normalized object, its
// traceback set on it: a new reference, or null when none is set.
PyObject* take_exception_object() noexcept;

// A Python exception that leaves the thread that raised it, to be raised
// unchanged by the boundary it reaches: the exception object itself (its
// class, text, attributes and traceback). A Python callable that native work
// runs on a runtime thread (an awaited call's) raises it there, and the
// awaiting task gets it on the loop's thread, as the synchronous call's
// boundary passes on the callable's own raise (PythonErrorSet). Made with
// the lock; copied and dropped on any thread.
class PythonException : public std::exception {
 public:
  // Takes the current Python exception (a SystemError when none is set).
  // REQUIRES: the lock.
  static PythonException take() noexcept;
  // Sets it as the current Python exception. REQUIRES: the lock.
  void raise() const noexcept;
  const char* what() const noexcept override { return "Python exception"; }

 private:
  explicit PythonException(PyObject* value) noexcept;
  std::shared_ptr<PyObject> value_;  // the normalized exception, released with release_reference
};

// A Python exception to raise later, built without the lock: the exception
// class (a built-in, e.g. PyExc_ValueError) and its message, or no message
// at all (OverflowError for a length that does not fit).
class PendingError : public std::exception {
 public:
  PendingError(PyObject* exception_class, std::string message)
      : class_(exception_class), message_(std::move(message)), has_message_(true) {}
  // An exception raised without a message.
  static PendingError without_message(PyObject* exception_class) {
    PendingError error(exception_class, std::string());
    error.has_message_ = false;
    return error;
  }
  PyObject* exception_class() const noexcept { return class_; }
  bool has_message() const noexcept { return has_message_; }
  const char* what() const noexcept override { return message_.c_str(); }
  // Sets it as the current Python exception.
  void raise() const noexcept;

 private:
  PyObject* class_;  // a built-in exception class: immortal for our purposes
  std::string message_;
  bool has_message_;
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

// The Python exception class a core error becomes, decided by its kind: a
// failure of the file system OSError, a pattern that does not compile and a
// refused value ValueError, any other `fallback` (the caller's class for core errors,
// RuntimeError unless it says otherwise). Needs no lock.
PyObject* exception_class_of(const core::Error& error, PyObject* fallback) noexcept;

// A failed item of a batch (batch_chat, tool_dispatch_concurrent,
// retrieve_concurrent, load_concurrent, ...) with its error's whole display
// text, as every other path raises it (what() would end at a NUL it holds):
// the RuntimeError that fail_fast raises, or the item's {"error": text} dict
// (a new reference; nullptr with the Python error set).
PendingError item_failure(const core::Error& error);
PyObject* error_item(const core::Error& error);

// A built-in exception class named in a compile-time table (PyExc_* are not
// constants).
enum class ErrorClass : unsigned char { kUnset, kRuntimeError, kValueError, kOSError };

// The class named; RuntimeError for kUnset. Needs no lock.
PyObject* python_class(ErrorClass name) noexcept;

// Which Python class the failures of one bound entry raise: a core error the
// class named for its kind, else the class its kind decides or `fallback`
// (exception_class_of); a std::invalid_argument the class named for it, or a
// panic as any unexpected exception when none is.
struct ErrorClasses {
  static constexpr std::size_t kKindSlots = 32;
  static_assert(static_cast<std::size_t>(core::ErrorKind::kRefusedValue) < kKindSlots);

  ErrorClass fallback = ErrorClass::kUnset;
  ErrorClass invalid_argument = ErrorClass::kUnset;
  std::array<ErrorClass, kKindSlots> by_kind{};

  constexpr ErrorClasses with_kind(core::ErrorKind kind, ErrorClass name) const {
    ErrorClasses classes = *this;
    classes.by_kind[static_cast<std::size_t>(kind)] = name;
    return classes;
  }
  // Either side's choices; where both name a class, `other`'s.
  constexpr ErrorClasses operator|(const ErrorClasses& other) const {
    ErrorClasses merged = *this;
    if (other.fallback != ErrorClass::kUnset) merged.fallback = other.fallback;
    if (other.invalid_argument != ErrorClass::kUnset) merged.invalid_argument = other.invalid_argument;
    for (std::size_t kind = 0; kind < kKindSlots; ++kind) {
      if (other.by_kind[kind] != ErrorClass::kUnset) merged.by_kind[kind] = other.by_kind[kind];
    }
    return merged;
  }
  constexpr bool is_default() const {
    if (fallback != ErrorClass::kUnset || invalid_argument != ErrorClass::kUnset) return false;
    for (ErrorClass name : by_kind) {
      if (name != ErrorClass::kUnset) return false;
    }
    return true;
  }
  PyObject* class_of(const core::Error& error) const noexcept {
    const ErrorClass named = by_kind[static_cast<std::size_t>(error.kind())];
    if (named != ErrorClass::kUnset) return python_class(named);
    return exception_class_of(error, python_class(fallback));
  }
};

// Sets the Python exception for the exception being handled. Call only inside
// a catch block. A PythonException is raised as it is. Core errors become
// RuntimeError with their display text
// (or the class their kind decides, see exception_class_of);
// an allocation too large to make becomes MemoryError; anything unknown
// becomes the panic exception. A failure while doing so ends
// the process ("uncaught panic at ffi boundary").
void raise_current_exception() noexcept;

// Calls `call` with the Python error set now put aside (one being raised,
// while something else is cleaned up), and sets it again after: what `call`
// raises is dropped. REQUIRES: the lock.
template <class Call>
void with_error_aside(Call&& call) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  call();
  PyErr_Clear();
  PyErr_Restore(type, value, traceback);
}

// This thread's count of holds of the interpreter lock through the module.
// Any thread; positive means the thread holds the lock.
int lock_count() noexcept;

// Counts one hold of the lock for its lifetime and, on entry, releases the
// deferred references. REQUIRES: the lock is held.
class LockHold {
 public:
  LockHold() noexcept;
  ~LockHold();
  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;
};

// Sets this thread's count to 0 until restore() (or destruction) puts the
// saved value back: the bridge's bookkeeping while it has released the lock.
// Any thread.
class LockCountSuspension {
 public:
  LockCountSuspension() noexcept;
  ~LockCountSuspension() { restore(); }
  void restore() noexcept;
  LockCountSuspension(const LockCountSuspension&) = delete;
  LockCountSuspension& operator=(const LockCountSuspension&) = delete;

 private:
  int saved_;
  bool is_restored_ = false;
};

// Drops one reference to `object` from any thread: at once when this thread
// holds the lock, otherwise queued for the next thread that takes it through
// the module. Null is ignored.
void release_reference(PyObject* object) noexcept;

// Releases every queued reference. REQUIRES: the lock is held.
void apply_deferred_releases() noexcept;

// References queued and not yet released. Any thread; for tests.
std::size_t deferred_release_count() noexcept;

// Runs `body` (returning a new reference, or nullptr with an exception set)
// as one entry from Python: the lock hold is counted, deferred references are
// released first, and every C++ exception becomes a Python exception.
template <class Body>
PyObject* call_boundary(Body&& body) noexcept {
  LockHold hold;
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    raise_current_exception();
    return nullptr;
  }
}

}  // namespace tarnwick::py
