#include "binding/lock.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <optional>
#include <chrono>
#include <thread>

#include "tarnwick/runtime/runtime.hpp"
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

// From 3.14 on, CPython bounds the recursion of Python code (and of the C
// code it calls) by the addresses of the thread's stack, learnt when the
// thread state was made; on a stackful task's own stack (runtime::
// current_task_stack) every address is outside it, and the interpreter
// would misjudge each call as an overflow, or miss a real one. It can be
// told of another stack: the calls are unstable API, absent from the stable
// ABI this module is built for, so they are looked up in the running
// interpreter, and only from 3.14 on (earlier interpreters count frames and
// need nothing).
using SetStackProtection = int (*)(PyThreadState*, void*, std::size_t);
using ResetStackProtection = void (*)(PyThreadState*);

struct StackProtection {
  SetStackProtection set = nullptr;
  ResetStackProtection reset = nullptr;
};

constexpr unsigned long kFirstAddressBoundVersion = 0x030E0000;  // 3.14

const StackProtection& stack_protection() noexcept {
  static const StackProtection found = [] {
    StackProtection calls;
    if (Py_Version < kFirstAddressBoundVersion) return calls;
    calls.set = reinterpret_cast<SetStackProtection>(::dlsym(RTLD_DEFAULT, "PyUnstable_ThreadState_SetStackProtection"));
    calls.reset =
        reinterpret_cast<ResetStackProtection>(::dlsym(RTLD_DEFAULT, "PyUnstable_ThreadState_ResetStackProtection"));
    if (calls.set == nullptr || calls.reset == nullptr) calls = StackProtection{};
    return calls;
  }();
  return found;
}

// Tells the interpreter which stack the thread's Python code runs on now,
// when that changed since the last take of the lock on this thread: a
// stackful task's, or the thread's own again. A thread's state is its own,
// so the stack last told is kept per thread. REQUIRES: the lock, just taken.
void fit_recursion_bound_to_stack() noexcept {
  const StackProtection& calls = stack_protection();
  if (calls.set == nullptr) return;
  thread_local void* told_lowest = nullptr;  // null: the thread's own stack
  const std::optional<runtime::StackExtent> stack = runtime::current_task_stack();
  void* const lowest = stack ? stack->lowest : nullptr;
  if (lowest == told_lowest) return;
  PyThreadState* const state = PyThreadState_Get();
  if (!stack) {
    calls.reset(state);
  } else if (calls.set(state, stack->lowest, stack->size) != 0) {
    // Refused: the interpreter keeps the bounds it had, as before.
    PyErr_Clear();
    calls.reset(state);
    told_lowest = nullptr;
    return;
  }
  told_lowest = lowest;
}

PyMethodDef exit_hook_definition = {"_tarnwick_bridge_exit", on_interpreter_exit, METH_NOARGS,
                                    "Stops tarnwick's native threads from entering the exiting interpreter."};

}  // namespace

void keep_python_off_untold_stacks() noexcept {
  if (Py_Version >= kFirstAddressBoundVersion && stack_protection().set == nullptr) {
    runtime::detail::set_stackful_tasks_default(false);
  }
}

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
  } catch (...) {
    // The exit began while this thread waited for the lock: the forced
    // unwind is the one thing a C call throws (caught so under either C++
    // runtime, which ForcedUnwind is not). Never leaving the handler keeps
    // the unwind from reaching any frame below.
    park_until_process_exit();
  }
  fit_recursion_bound_to_stack();
}

PyGILState_STATE ensure_lock_or_park() noexcept {
  PyGILState_STATE taken{};
  try {
    taken = PyGILState_Ensure();
  } catch (...) {  // the forced unwind, as above
    park_until_process_exit();
  }
  fit_recursion_bound_to_stack();
  return taken;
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

void LockTurns::look() noexcept {
  constexpr std::chrono::microseconds kTurnEvery{800};
  // Items between reads are added while they take less than this, and halved
  // as soon as they take more: a run of items far slower than the ones
  // before overshoots a turn by at most kMostItemsPerLook of them.
  constexpr std::chrono::microseconds kQuickLook{kTurnEvery / 16};
  items_since_look_ = 0;
  const auto now = std::chrono::steady_clock::now();
  const auto since_look = now - last_look_;
  last_look_ = now;
  if (since_look < kQuickLook) {
    items_per_look_ = std::min(kMostItemsPerLook, items_per_look_ * 2);
  } else {
    items_per_look_ = std::max<std::uint32_t>(1, items_per_look_ / 2);
  }
  if (now - last_turn_ < kTurnEvery) return;
  let_waiting_threads_run();
  last_turn_ = last_look_ = std::chrono::steady_clock::now();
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
