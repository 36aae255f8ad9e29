// The blocking bridge between Python threads and native work, and the way
// native threads reach Python.
//
// Blocking calls release the lock through block_on (binding/blocking.hpp):
// the binding entry's kReleaseGil policy, or a body that must convert
// Python values around the native work.
//
// Native code on any thread (a runtime worker, or a Python thread waiting in
// block_on) reaches Python with with_python(), which takes the lock if this
// thread does not hold it through the module, and refuses once the
// interpreter has begun to exit.
#pragma once

#include <Python.h>

#include "tarnwick/runtime/forced_unwind.hpp"

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding/awaitable.hpp"
#include "binding/errors.hpp"
#include "binding/blocking.hpp"
#include "binding/lock.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/runtime/runtime.hpp"

namespace tarnwick::py {

// Thrown by with_python() once the interpreter has begun to exit: native work
// that outlives the interpreter never touches it.
class InterpreterExiting : public std::runtime_error {
 public:
  InterpreterExiting() : std::runtime_error("the Python interpreter is shutting down") {}
};

// Holds the interpreter lock for its lifetime, taking it (PyGILState_Ensure)
// when this thread does not hold it through the module, and counts the hold.
// Throws InterpreterExiting once the interpreter has begun to exit. Any
// thread.
class PythonLock {
 public:
  PythonLock();
  ~PythonLock();
  PythonLock(const PythonLock&) = delete;
  PythonLock& operator=(const PythonLock&) = delete;

 private:
  // The thread's Python state is the work's while the lock is held, and
  // under it while a blocking call lets go of the lock: a stackful task's
  // waits in that time hold their thread (first, so it goes last). Opened
  // first thing, but for a task run from within another task's wait that
  // takes the lock anew: it may have to wait for its thread first.
  std::optional<runtime::ThreadBound> bound_;
  bool is_acquired_here_ = false;
  PyGILState_STATE state_{};
  std::optional<LockHold> hold_;
  // Python code run for native work: an awaited call's cancel interrupts it.
  std::optional<InterruptibleWork> work_;
};

// Runs `body()` holding the interpreter lock (see PythonLock). Waiting for
// the lock and running Python do not count as blocking on a runtime worker:
// only one thread runs Python at a time, so spare workers started for the
// others would only queue for the lock (a storm of threads under a fan-out of
// Python callables). A callable that calls back into the module and waits
// there counts as blocked through that call's own wait. When the exiting
// interpreter ends the thread inside `body` (a callable that gave the lock
// up and wants it back), the thread is parked here: the unwind never
// reaches the native frames below. Python objects that `body` holds in
// locals must let go of them without the lock on the way (they are passed
// by the forced unwind before it gets here). A Python exception that
// `body` leaves set (PythonErrorSet) leaves as a PythonException where the
// lock was taken here: the native frames it unwinds through may end on
// another thread (an awaited call's), whose boundary raises it unchanged.
template <class Body>
auto with_python(Body&& body) -> std::invoke_result_t<Body&> {
  const bool is_held_through_module = lock_count() > 0;
  PythonLock lock;
  try {
    return body();
  } catch (tarnwick::runtime::ForcedUnwind&) {
    park_until_process_exit();
  } catch (const PythonErrorSet&) {
    if (is_held_through_module) throw;
    throw PythonException::take();
  } catch (...) {
    if (tarnwick::runtime::forced_unwind_caught()) park_until_process_exit();
    throw;
  }
}

// A strong reference to a Python object that native code may keep and drop
// on any thread (unlike Object, which needs the lock to be dropped): dropping releases it at once with the lock, or defers the
// release (release_reference). Move-only: copying a reference needs the lock,
// see clone(). Share one between native owners through a shared_ptr.
class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference (null allowed).
  static PyRef steal(PyObject* object) noexcept { return PyRef(object); }
  // Adds a reference. REQUIRES: the lock.
  static PyRef borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return PyRef(object);
  }
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) release_reference(std::exchange(object_, std::exchange(other.object_, nullptr)));
    return *this;
  }
  ~PyRef() { release_reference(object_); }

  // REQUIRES: the lock.
  PyRef clone() const noexcept { return borrow(object_); }
  PyObject* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  // Shows the reference to the collector (a value's traverse). REQUIRES: the lock.
  int visit(visitproc visit, void* arg) const { return object_ != nullptr ? visit(object_, arg) : 0; }
  // Hands the reference to the caller.
  PyObject* release() noexcept { return std::exchange(object_, nullptr); }

 private:
  explicit PyRef(PyObject* object) noexcept : object_(object) {}
  PyObject* object_ = nullptr;
};

// Takes the current Python exception (REQUIRES: the lock) and renders it as
// "<qualified type name>: <str() of the exception>", or with
// "<exception str() failed>" after the colon when str() fails. A panic
// exception is not rendered: its traceback is printed to standard error and
// it is thrown again as a Panic, to reach the next call boundary. With no
// exception set, renders the SystemError the boundary would raise.
// KeyboardInterrupt and SystemExit are rendered and also handed to the
// innermost blocking call whose work this thread runs (a node of its graph):
// that call ends raising the exception itself.
std::string take_exception_text();

// Whether an asyncio event loop runs on this thread: a blocking run that
// calls async Python (a node, a tool) must then move to a runtime worker,
// since asyncio.run fails where a loop runs. REQUIRES: the lock. Throws
// PythonErrorSet when asking fails.
bool has_running_event_loop();

// Calls `module.loads(text)`; returns the new reference, or null with the
// Python exception set. REQUIRES: the lock.
PyObject* py_json_loads(PyObject* module, std::string text);

// Walks `iterator`'s (name, parameter) pairs, such as the items of an
// inspect.Signature's parameters, into native names and parameter objects,
// in order. The first failure ends the walk with a PythonErrorSet or a
// PendingError for the boundary to raise: TypeError "bad signature item" for
// an item that is not a tuple, the str conversion error for a name that is
// not a str, IndexError for a tuple too short, or whatever the iteration
// raised. REQUIRES: the lock.
std::vector<std::pair<std::string, PyRef>> collect_signature_items(PyObject* iterator);

}  // namespace tarnwick::py
