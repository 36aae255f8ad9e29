#include "binding/lock.hpp"

#include <cxxabi.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tarnwick/runtime/spin.hpp"

namespace tarnwick::py {

namespace {

std::atomic<bool> is_exit_hook_registered{false};
std::atomic<bool> is_exiting{false};
// The thread that runs the exit: the only one that may still take the lock
// back once the exit has begun.
std::atomic<std::thread::id> exiting_thread{};

// Registered with atexit: the interpreter runs it before it finalises, while
// everything still works. From then on native threads stay out.
PyObject* on_interpreter_exit(PyObject*, PyObject*) {
  exiting_thread.store(std::this_thread::get_id(), std::memory_order_relaxed);
  is_exiting.store(true, std::memory_order_release);
  Py_RETURN_NONE;
}

bool is_exit_thread() noexcept {
  return std::this_thread::get_id() == exiting_thread.load(std::memory_order_relaxed);
}

PyMethodDef exit_hook_definition = {"_tarnwick_bridge_exit", on_interpreter_exit, METH_NOARGS,
                                    "Stops tarnwick's native threads from entering the exiting interpreter."};

}  // namespace

bool prepare_bridge() noexcept {
  if (is_exit_hook_registered.load(std::memory_order_acquire)) return true;
  PyObject* atexit = PyImport_ImportModule("atexit");
  if (atexit == nullptr) return false;
  PyObject* hook = PyCMethod_New(&exit_hook_definition, nullptr, nullptr, nullptr);
  PyObject* result = hook == nullptr ? nullptr : PyObject_CallMethod(atexit, "register", "O", hook);
  Py_XDECREF(hook);
  Py_DECREF(atexit);
  if (result == nullptr) return false;
  Py_DECREF(result);
  is_exit_hook_registered.store(true, std::memory_order_release);
  return true;
}

// Once the interpreter finalises, CPython ends any other thread that takes
// the lock back by unwinding it (pthread_exit), which cannot pass the native
// frames below a blocking call (noexcept frames, the engine's own handlers).
// Such a thread would never run Python code again anyway, so it waits here
// for the process to end instead.
void park_until_process_exit() noexcept {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

bool is_interpreter_exiting() noexcept { return is_exiting.load(std::memory_order_acquire); }

void restore_thread_or_park(PyThreadState* state) noexcept {
  if (is_interpreter_exiting() && !is_exit_thread()) park_until_process_exit();
  try {
    PyEval_RestoreThread(state);
  } catch (abi::__forced_unwind&) {
    // The exit began while this thread waited for the lock. Never leaving
    // the handler keeps the unwind from reaching any frame below.
    park_until_process_exit();
  }
}

PyGILState_STATE ensure_lock_or_park() noexcept {
  try {
    return PyGILState_Ensure();
  } catch (abi::__forced_unwind&) {
    park_until_process_exit();
  }
}

void let_waiting_threads_run() noexcept {
  // Long enough for a waiting thread that is awake to take the lock (a few
  // microseconds), short beside the millisecond pieces it separates. Spun,
  // not slept: on a busy machine a thread that sleeps waits for a processor
  // again, often for longer than its pieces take.
  constexpr std::chrono::microseconds kHandOver{100};
  detail::LockRelease release;
  const auto until = std::chrono::steady_clock::now() + kHandOver;
  while (std::chrono::steady_clock::now() < until) runtime::cpu_relax();
}

void LockTurns::between_items() noexcept {
  constexpr std::chrono::microseconds kTurnEvery{800};
  const auto now = std::chrono::steady_clock::now();
  if (now - last_turn_ < kTurnEvery) return;
  let_waiting_threads_run();
  last_turn_ = std::chrono::steady_clock::now();
}

namespace detail {

LockRelease::LockRelease() noexcept : thread_state_(PyEval_SaveThread()) {}

void LockRelease::reacquire() noexcept {
  if (thread_state_ == nullptr) return;
  restore_thread_or_park(std::exchange(thread_state_, nullptr));
  count_.restore();
  apply_deferred_releases();
}

void LockRelease::run_with_lock(void (*body)(void*), void* context) noexcept {
  restore_thread_or_park(thread_state_);
  {
    LockHold hold;
    body(context);
  }
  thread_state_ = PyEval_SaveThread();
}

}  // namespace detail

}  // namespace tarnwick::py
