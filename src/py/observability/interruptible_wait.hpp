// Waiting with the interpreter lock released, without shutting Python's
// signal handlers out: on the main thread the wait wakes every
// kSignalCheckPeriod to run the handlers that became due, so a handler can
// end the wait (by signalling what it waits for) and one that raises, like
// Ctrl-C's KeyboardInterrupt, ends it with its exception. Other threads wait
// in one piece: Python runs handlers on the main thread only.
//
// REQUIRES: the interpreter lock.
#pragma once

#include <chrono>

#include "bridge.hpp"
#include "binding/errors.hpp"
#include "binding/object.hpp"
#include "tarnwick/runtime/wait.hpp"

namespace tarnwick::py {

inline constexpr auto kSignalCheckPeriod = std::chrono::milliseconds(50);

// True on the interpreter's main thread, where signal handlers run.
inline bool is_main_python_thread() {
  // threading knows the main thread even after a fork from another thread;
  // the answer is read each time for that reason.
  const Object threading = Object::steal(PyImport_ImportModule("threading"));
  if (!threading) throw PythonErrorSet{};
  const Object main_thread = Object::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
  if (!main_thread) throw PythonErrorSet{};
  const Object ident = Object::steal(PyObject_GetAttrString(main_thread.get(), "ident"));
  if (!ident) throw PythonErrorSet{};
  const unsigned long main_ident = PyLong_AsUnsignedLong(ident.get());
  if (PyErr_Occurred()) throw PythonErrorSet{};
  return main_ident == PyThread_get_thread_ident();
}

// Calls `wait_until(deadline)` with the lock released until it returns true
// (what it waits for happened). Throws PythonErrorSet with the exception of
// a signal handler that raised meanwhile; the caller undoes what it must.
template <class WaitUntil>
void wait_interruptibly(WaitUntil&& wait_until) {
  if (!is_main_python_thread()) {
    block_on([&] { return wait_until(runtime::Deadline::never()); });
    return;
  }
  while (!block_on([&] { return wait_until(runtime::Deadline::after(kSignalCheckPeriod)); })) {
    if (PyErr_CheckSignals() != 0) throw PythonErrorSet{};
  }
}

}  // namespace tarnwick::py
