#include "binding/errors.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

#include <stdexcept>
#include <vector>

#include "tarnwick/core/error.hpp"
#include "tarnwick/core/json.hpp"
#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/fork.hpp"

namespace tarnwick::py {

namespace {

constexpr const char kPanicDoc[] =
    "A panic in tarnwick's native code.\n\n"
    "Like SystemExit, this exception derives from BaseException rather than\n"
    "Exception, so it usually propagates to the top and ends the interpreter.";
constexpr const char kPanicWithoutText[] = "native code panicked without a message";

thread_local int thread_lock_count = 0;

// References dropped without the lock. The flag lets the common case (none
// queued) skip the mutex.
std::mutex deferred_mutex;
std::vector<PyObject*>* deferred_references = new std::vector<PyObject*>();  // guarded by deferred_mutex; never freed
std::atomic<bool> has_deferred_references{false};

// A fork never finds the list half changed, nor its lock held by a thread
// that the child lacks: the listed objects are the child's too.
void lock_deferred_for_fork() { deferred_mutex.lock(); }
void unlock_deferred_after_fork() { deferred_mutex.unlock(); }
// Above every library component's: the binding layer calls all of them.
constexpr runtime::ForkStage kBindingForkStage{60};
[[maybe_unused]] const bool deferred_fork_handlers_registered = runtime::register_fork_handlers(
    kBindingForkStage, {lock_deferred_for_fork, unlock_deferred_after_fork, unlock_deferred_after_fork});

void set_panic(const char* text) {
  PyObject* panic_class = panic_exception_class();
  if (panic_class == nullptr) return;  // its creation failed and set that error
  PyErr_SetString(panic_class, text[0] != '\0' ? text : kPanicWithoutText);
}

[[noreturn]] void abort_uncaught_panic() noexcept {
  std::fputs("uncaught panic at ffi boundary\n", stderr);
  std::abort();
}

// The whole of an error's `text` as a str, NUL characters included
// (PyErr_SetString and PyUnicode_FromString would end it at the first).
PyObject* error_text_object(std::string_view text) noexcept {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// Sets an exception of `exception_class` with the whole of `text`.
void set_error_text(PyObject* exception_class, std::string_view text) noexcept {
  PyObject* message = error_text_object(text);
  if (message == nullptr) return;  // that failure is the exception now
  PyErr_SetObject(exception_class, message);
  Py_DECREF(message);
}

}  // namespace

void PendingError::raise() const noexcept {
  if (has_message_) {
    set_error_text(class_, message_);
  } else {
    PyErr_SetNone(class_);
  }
}

PythonException::PythonException(PyObject* value) noexcept
    : value_(value, [](PyObject* held) { release_reference(held); }) {}

PyObject* take_exception_object() noexcept {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  // The traceback goes with the object: raised again, it shows where it
  // was raised first.
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return value;
}

PythonException PythonException::take() noexcept {
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  return PythonException(take_exception_object());
}

void PythonException::raise() const noexcept {
  PyObject* value = value_.get();
  if (value == nullptr) {
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    return;
  }
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value))), Py_NewRef(value),
                PyException_GetTraceback(value));
}

PyObject* panic_exception_class() {
  // Created once per process and never released: classes outlive every module.
  static PyObject* panic_class =
      PyErr_NewExceptionWithDoc("tarnwick.PanicException", kPanicDoc, PyExc_BaseException, nullptr);
  return panic_class;
}

PyObject* exception_class_of(const core::Error& error, PyObject* fallback) noexcept {
  switch (error.kind()) {
    case core::ErrorKind::kIo:
      return PyExc_OSError;
    case core::ErrorKind::kPattern:
    case core::ErrorKind::kRefusedValue:
      return PyExc_ValueError;
    default:
      return fallback;
  }
}

PendingError item_failure(const core::Error& error) {
  return PendingError(PyExc_RuntimeError, std::string(error.display_text()));
}

PyObject* error_item(const core::Error& error) {
  PyObject* message = error_text_object(error.display_text());
  if (message == nullptr) return nullptr;
  PyObject* item = PyDict_New();
  if (item != nullptr && PyDict_SetItemString(item, "error", message) != 0) Py_CLEAR(item);
  Py_DECREF(message);
  return item;
}

PyObject* python_class(ErrorClass name) noexcept {
  switch (name) {
    case ErrorClass::kValueError:
      return PyExc_ValueError;
    case ErrorClass::kOSError:
      return PyExc_OSError;
    case ErrorClass::kUnset:
    case ErrorClass::kRuntimeError:
      break;
  }
  return PyExc_RuntimeError;
}

void raise_current_exception() noexcept {
  try {
    try {
      throw;
    } catch (const PythonErrorSet&) {
      if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
      }
    } catch (const PendingError& error) {
      error.raise();
    } catch (const PythonException& error) {
      error.raise();
    } catch (const core::Error& error) {
      set_error_text(exception_class_of(error, PyExc_RuntimeError), error.display_text());
    } catch (const runtime::Cancelled& error) {
      // Work stopped by its cancel token that no layer turned into its own
      // error: an operation failure ("cancelled", "request timed out").
      PyErr_SetString(PyExc_RuntimeError, core::Error::from_cancelled(error).what());
    } catch (const core::JsonError& error) {
      // A JSON failure that no layer wrapped reads as the core error would.
      PyErr_SetString(PyExc_RuntimeError, core::Error::serialization(error).what());
    } catch (const std::bad_alloc&) {
      // A request for more memory than there is (a count from Python far
      // beyond what fits) is the caller's to handle, as Python's own are.
      PyErr_NoMemory();
    } catch (const std::length_error& error) {
      // A container asked to grow beyond its largest size: the same fault.
      PyErr_SetString(PyExc_MemoryError, error.what());
    } catch (const std::exception& error) {
      set_panic(error.what());
    } catch (...) {
      set_panic(kPanicWithoutText);
    }
  } catch (...) {
    // Building the exception failed (out of memory, a failing what()).
    abort_uncaught_panic();
  }
}

int lock_count() noexcept { return thread_lock_count; }

LockHold::LockHold() noexcept {
  ++thread_lock_count;
  apply_deferred_releases();
}

LockHold::~LockHold() { --thread_lock_count; }

LockCountSuspension::LockCountSuspension() noexcept : saved_(thread_lock_count) { thread_lock_count = 0; }

void LockCountSuspension::restore() noexcept {
  if (is_restored_) return;
  is_restored_ = true;
  thread_lock_count = saved_;
}

void release_reference(PyObject* object) noexcept {
  if (object == nullptr) return;
  if (thread_lock_count > 0) {
    Py_DECREF(object);
    return;
  }
  std::lock_guard lock(deferred_mutex);
  try {
    deferred_references->push_back(object);
  } catch (...) {
    // Out of memory: leaking one reference beats touching it without the lock.
    return;
  }
  has_deferred_references.store(true, std::memory_order_release);
}

void apply_deferred_releases() noexcept {
  if (!has_deferred_references.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> releasing;
  {
    std::lock_guard lock(deferred_mutex);
    releasing.swap(*deferred_references);
    has_deferred_references.store(false, std::memory_order_release);
  }
  // Outside the mutex: a destructor run by a release may drop more references.
  for (PyObject* object : releasing) Py_DECREF(object);
}

std::size_t deferred_release_count() noexcept {
  std::lock_guard lock(deferred_mutex);
  return deferred_references->size();
}

}  // namespace tarnwick::py
