#include "binding/lock.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <chrono>
#include <thread>

#include "tarnwick/runtime/fork.hpp"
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

// The lock's turns as CPython hands them out: a thread that wants the lock
// waits a switch interval, then asks the holder to let go, and the holder
// waits until another thread has taken it. A thread that lets go for a
// moment and takes it straight back (a blocking call whose native work
// calls Python at once, one node after another) never gets that request:
// each release wakes one waiting thread, which restarts its wait, and which
// on a busy machine wakes too late to take the lock before the releasing
// thread has it again. Other threads, the main thread among them, could
// then wait without end.
//
// So a thread that has had the lock for a whole interval, with only such
// gaps, leaves it released for a pause before it takes it back: a waiting
// thread takes it then, and this thread waits its turn as any other. While
// other threads wait to take it through this module, a pause in which
// nobody took it (the waiting thread was slower) makes the next one longer,
// up to an interval, and one in which another thread took it makes the
// next one shorter. Threads that wait for it elsewhere cannot be seen: with
// none seen, the pause stays short, and each one in which nobody took the
// lock doubles the time to the next, up to a second, so that a thread alone
// hardly notices them.
// Threads inside a take of the lock through this module.
std::atomic<int> takes_waiting{0};

class TurnKeeper {
 public:
  using PausedTake = std::optional<std::chrono::steady_clock::time_point>;

  void released() noexcept { released_at_ = coarse_now(); }

  // Before a take of the lock: pauses when this thread's turn is over, and
  // then returns when the take was asked for.
  PausedTake before_take() noexcept {
    const std::int64_t asked = coarse_now();
    if (asked - released_at_ >= kShortGap) {
      // Released long enough for any waiting thread to take it: a new turn.
      turn_began_ = asked;
      return std::nullopt;
    }
    const std::int64_t held = asked - turn_began_;
    if (held < kTurn) return std::nullopt;
    is_waiting_seen_ = takes_waiting.load(std::memory_order_relaxed) > 0;
    if (!is_waiting_seen_ && held < unseen_turn_) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::nanoseconds(is_waiting_seen_ ? pause_ : kUnseenPause));
    return std::chrono::steady_clock::now();
  }

  // Around the take itself: counts the thread as waiting for the lock.
  void begin_take() noexcept { takes_waiting.fetch_add(1, std::memory_order_relaxed); }
  void after_take(const PausedTake& paused) noexcept {
    takes_waiting.fetch_sub(1, std::memory_order_relaxed);
    if (!paused) return;
    if (std::chrono::steady_clock::now() - *paused >= kWaited) {
      // Another thread took the lock in the pause.
      pause_ = std::max(kFirstPause, pause_ / 2);
      unseen_turn_ = kTurn;
    } else if (is_waiting_seen_) {
      pause_ = std::min(pause_ * 2, kTurn);
    } else {
      unseen_turn_ = std::min(unseen_turn_ * 2, kLongestUnseenTurn);
    }
    turn_began_ = coarse_now();
  }

 private:
  // In nanoseconds, to a few milliseconds: enough for turns of whole
  // milliseconds, and read in a few nanoseconds where the precise clock
  // takes tens, at every take and release of the lock.
  static std::int64_t coarse_now() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
  }

  // CPython's default switch interval.
  static constexpr std::int64_t kTurn = 5'000'000;
  // A release shorter than this left waiting threads no fair chance.
  static constexpr std::int64_t kShortGap = kTurn;
  static constexpr std::int64_t kFirstPause = 50'000;
  static constexpr std::int64_t kUnseenPause = 200'000;
  static constexpr std::int64_t kLongestUnseenTurn = 1'000'000'000;
  // A take slower than this waited for another thread's hold.
  static constexpr std::chrono::microseconds kWaited{20};


  std::int64_t turn_began_ = 0;
  std::int64_t released_at_ = 0;
  std::int64_t pause_ = kFirstPause;
  std::int64_t unseen_turn_ = kTurn;
  bool is_waiting_seen_ = false;
};

thread_local TurnKeeper turns_kept;

// The child of a fork has only the forking thread, which holds the lock:
// the takes its parent's other threads were making are not its own.
void forget_takes_in_child() noexcept { takes_waiting.store(0, std::memory_order_relaxed); }
constexpr runtime::ForkStage kLockForkStage{60};  // with the binding layer's other handlers
[[maybe_unused]] const bool lock_fork_registered =
    runtime::register_fork_handlers(kLockForkStage, {nullptr, nullptr, forget_takes_in_child});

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

PyThreadState* release_lock() noexcept {
  PyThreadState* const state = PyEval_SaveThread();
  turns_kept.released();
  return state;
}

void release_lock(PyGILState_STATE taken) noexcept {
  PyGILState_Release(taken);
  turns_kept.released();
}

bool is_interpreter_exiting() noexcept { return is_exiting.load(std::memory_order_acquire); }

int lock_takes_waiting() noexcept { return takes_waiting.load(std::memory_order_relaxed); }

namespace {

// Takes the lock by `take` in this thread's turn (TurnKeeper).
template <class Take>
void take_in_turn(Take&& take) noexcept {
  const TurnKeeper::PausedTake paused = turns_kept.before_take();
  turns_kept.begin_take();
  try {
    take();
  } catch (...) {
    // The exit began while this thread waited for the lock: the forced
    // unwind is the one thing a C call throws (caught so under either C++
    // runtime, which ForcedUnwind is not). Never leaving the handler keeps
    // the unwind from reaching any frame below.
    turns_kept.after_take(paused);
    park_until_process_exit();
  }
  turns_kept.after_take(paused);
  fit_recursion_bound_to_stack();
}

}  // namespace

void restore_thread_or_park(PyThreadState* state) noexcept {
  if (is_interpreter_exiting() && !is_exit_thread()) park_until_process_exit();
  take_in_turn([state] { PyEval_RestoreThread(state); });
}

PyGILState_STATE ensure_lock_or_park() noexcept {
  PyGILState_STATE taken{};
  take_in_turn([&taken] { taken = PyGILState_Ensure(); });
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

LockRelease::LockRelease() noexcept : thread_state_(release_lock()) {}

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
  thread_state_ = release_lock();
}

}  // namespace detail

}  // namespace tarnwick::py
