/*
 * Gives Python a one-shot event. signal and is_signaled go straight to the native state, while
 * wait first looks whether the event has fired and otherwise blocks through wait_interruptibly,
 * which releases the interpreter lock so that other threads can call signal.
 */
#include "observability/interruptible_wait.hpp"
#include "observability/observability.hpp"

namespace tarnwick::py {

namespace {

constexpr std::string_view kShutdownDoc =
    "A shutdown signal: one event that fires once and releases any number of\n"
    "waiters, with no payload.\n"
    "\n"
    "Worker threads block in `wait()`; an orchestrator (a signal handler, a main\n"
    "loop) calls `signal()`, and every current waiter wakes while every later\n"
    "`wait()` returns at once. There is no reset: a new shutdown needs a new object.\n"
    "\n"
    "    stop = ShutdownSignal()\n"
    "    def worker():\n"
    "        stop.wait()          # blocks with the GIL released\n"
    "        clean_up()\n"
    "    threads = [threading.Thread(target=worker) for _ in range(4)]\n"
    "    for t in threads: t.start()\n"
    "    signal.signal(signal.SIGTERM, lambda *_: stop.signal())\n"
    "    ...\n"
    "    stop.signal()            # or from the handler\n"
    "\n"
    "On the main thread `wait()` still runs Python signal handlers: one that\n"
    "calls `signal()` ends the wait, and one that raises (Ctrl-C) ends it with\n"
    "its exception.";

}  // namespace

const ClassDef& ShutdownSignal::definition() {
  using Bind = py::Bind<ShutdownSignal>;
  // Built once, on the first call, and shared by later ones.
  static const ClassDef definition = Bind::class_def(kObservabilityModule, "ShutdownSignal", kShutdownDoc, {
      Bind::constructor<&ShutdownSignal::create>("()",
          "()"),
      // A copy would wake none of the original's waiters.
      Bind::refuses_pickle("connection"),
      Bind::method<&ShutdownSignal::signal>(
          "signal", "signal($self)\n--\n\n"
                    "Fires the signal and wakes every current waiter. Calling it again is harmless;\n"
                    "it may be called from any thread, a signal handler included.",
          "() -> None"),
      Bind::method<&ShutdownSignal::wait>(
          "wait", "wait($self)\n--\n\n"
                  "Blocks, with the GIL released, until the signal has fired; returns at once\n"
                  "when it already has. Has no timeout.",
          "() -> None"),
      Bind::method<&ShutdownSignal::is_signaled>(
          "is_signaled", "is_signaled($self)\n--\n\nTrue once `signal()` has been called; never blocks.",
          "() -> bool"),
      Bind::repr<&ShutdownSignal::repr>(),
  });
  return definition;
}

void ShutdownSignal::signal() const { state_.signal(); }

// On the main thread a Python handler runs between rounds of the wait. If SIGTERM arrives 20 ms in
// and its handler calls signal(), the handler runs no later than the check at about 50 ms, and the
// next round finds the event fired and ends the wait.
void ShutdownSignal::wait() const {
  // Skips the import of threading and the release of the lock when there is nothing to wait for.
  if (state_.is_signaled()) return;
  // The lambda waits on its own copy of the state. That copy has to share its event with state_,
  // or a signal() made during the wait would not reach it.
  wait_interruptibly([state = state_](runtime::Deadline deadline) { return state.wait(deadline); });
}

bool ShutdownSignal::is_signaled() const { return state_.is_signaled(); }

// Shows the state at the moment of the call; another thread may fire the signal right after.
std::string ShutdownSignal::repr() const {
  return state_.is_signaled() ? "ShutdownSignal(signaled=true)" : "ShutdownSignal(signaled=false)";
}

}  // namespace tarnwick::py
