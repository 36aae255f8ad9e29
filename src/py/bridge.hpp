// The blocking bridge between Python threads and native work, and the way
// native threads reach Python.
//
// A Python-facing operation converts its arguments with the lock held, then
//   auto reply = block_on([&] { return model->invoke(messages, options); });
// releases the interpreter lock, runs the native work on this thread (the
// work spawns tasks on the shared runtime as it needs), takes the lock back
// and returns the value, or raises the work's error as a Python exception.
// The work must touch no Python object except through with_python().
//
// Native code on any thread (a runtime worker, or a Python thread waiting in
// block_on) reaches Python with with_python(), which takes the lock if this
// thread does not hold it through the module, and refuses once the
// interpreter has begun to exit.
#pragma once

#include <Python.h>

#include <cxxabi.h>

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding/errors.hpp"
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

namespace detail {

// One blocking call of the runtime bridge: its work runs under a cancel
// token of its own (a child of the caller's), which is cancelled when the
// call must end early with a Python exception of its own instead of its
// outcome: a signal handler of the main thread raised while the call waited
// (SignalWatch), or a Python callable run by the call's work raised
// KeyboardInterrupt or SystemExit (escape_base_exception). REQUIRES: made
// and destroyed with the lock held, on one thread.
class BlockingCall {
 public:
  BlockingCall();
  ~BlockingCall();
  BlockingCall(const BlockingCall&) = delete;
  BlockingCall& operator=(const BlockingCall&) = delete;

  const runtime::CancelToken& token() const noexcept { return scope_.token(); }
  // Keeps the current Python exception to be raised in place of the call's
  // outcome (the first one kept wins; later ones are cleared) and cancels
  // the call's work. REQUIRES: the lock, with an exception set.
  void escape_current_exception() noexcept;
  // Raises the kept exception, if any: throws PythonErrorSet with it set.
  // REQUIRES: the lock.
  void raise_escaped();

 private:
  runtime::CancelScope scope_;
  PyObject* type_ = nullptr;  // the kept exception, or null
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

// While the main thread waits in the kit with the lock released, checks for
// pending signals every few tens of milliseconds (taking the lock briefly):
// a handler that raises ends the call with that exception. Elsewhere it does
// nothing: only the main thread runs signal handlers.
class SignalWatch {
 public:
  SignalWatch(LockRelease& release, BlockingCall& call) noexcept;
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  static void tick(void* context) noexcept;
  static void check_signals(void* context) noexcept;

  LockRelease& release_;
  BlockingCall& call_;
  std::optional<runtime::WaitTicker> ticker_;
};

template <class Work>
auto block_on_impl(Work&& work, PyObject* error_class) -> std::invoke_result_t<Work&> {
  if (!prepare_bridge()) throw PythonErrorSet();
  BlockingCall call;
  auto [outcome, pending] = [&] {
    LockRelease release;
    SignalWatch watch(release, call);
    // Nested use (a Python callable run by the module's own work calling
    // back in): a runtime worker hands its place in the pool to a spare
    // before it waits.
    runtime::BlockingRegion region;
    return run_captured(work, error_class);
  }();
  call.raise_escaped();
  if (pending) throw *pending;
  return std::move(outcome).value();
}

}  // namespace detail

// Runs `work()` on this thread with the interpreter lock released, within
// the shared runtime (built first; a failed build raises the panic
// exception), and returns its value. A core error becomes a pending error of
// `error_class` with the error's display text; any other exception passes
// through to the call boundary (a panic unless it is a PendingError). On the
// main thread, a signal handler that raises while the work waits cancels the
// work and the call raises the handler's exception (KeyboardInterrupt for
// Ctrl-C); so does KeyboardInterrupt or SystemExit raised by a Python
// callable that the work runs, on any thread (see BlockingCall).
// REQUIRES: the lock; every argument already converted to native values.
template <class Work>
auto block_on(Work&& work, PyObject* error_class = PyExc_RuntimeError) -> std::invoke_result_t<Work&> {
  return detail::block_on_impl(
      [&work]() -> decltype(auto) {
        runtime::shared_runtime();
        return work();
      },
      error_class);
}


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
  bool is_acquired_here_ = false;
  PyGILState_STATE state_{};
  std::optional<LockHold> hold_;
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
// by abi::__forced_unwind before it gets here).
template <class Body>
auto with_python(Body&& body) -> std::invoke_result_t<Body&> {
  PythonLock lock;
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    park_until_process_exit();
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
