// The one way a binding releases the interpreter lock for native work.
//
// A Python-facing operation converts its arguments with the lock held, then
//   auto reply = block_on([&] { return model->invoke(messages, options); });
// releases the lock, runs the native work on this thread (the work spawns
// tasks on the shared runtime as it needs), takes the lock back and returns
// the value, or raises the work's error as a Python exception. The entry
// policy kReleaseGil (bind.hpp) runs a bound function this way; a body calls
// block_on itself only where it converts Python values around the work.
//
// Every such call answers Ctrl-C: while the main thread waits in the
// runtime kit (a transfer, a child process, a channel), it runs the pending
// signal handlers every few tens of milliseconds, and a handler that raises
// cancels the work (the transfer aborts, the child is stopped) and the call
// raises the handler's exception. The work must touch no Python object
// except through with_python() (bridge.hpp).
#pragma once

#include <Python.h>

#include <optional>
#include <type_traits>
#include <utility>

#include "binding/errors.hpp"
#include "binding/lock.hpp"
#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/runtime.hpp"
#include "tarnwick/runtime/wait.hpp"

namespace tarnwick::py {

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

// Hands the current exception (KeyboardInterrupt or SystemExit raised by a
// Python callable that a blocking call's work runs) to the innermost
// blocking call whose work this thread runs, if any: that call ends raising
// it. REQUIRES: the lock, with an exception set.
void escape_to_blocking_call();

}  // namespace tarnwick::py
