// Releasing the interpreter lock around native work, and taking it back
// safely while the interpreter exits.
//
// The pieces of block_on (blocking.hpp), the one way a call releases the
// lock for its native work. Once the interpreter has begun to exit, CPython ends
// any other thread that takes the lock back by unwinding it (pthread_exit),
// which cannot pass native frames: such a thread is parked until the
// process ends instead, here, at every place that takes the lock.
#pragma once

#include <Python.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "binding/errors.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/runtime/outcome.hpp"

namespace tarnwick::py {

// Prepares for releasing the lock, on first use: registers the exit hook
// that stops native threads from entering the interpreter once it exits.
// Cheap after the first call. Returns false with a Python exception set on
// failure. REQUIRES: the lock.
bool prepare_bridge() noexcept;

// An interpreter that bounds recursion by the addresses of its thread's
// stack, and cannot be told of another, would misjudge every call of Python
// code on a stackful task's stack (an overflow where there is none, or none
// where there is one): with such an interpreter those tasks stay off unless
// TARNWICK_STACKFUL_TASKS asks for them. Called once, before the runtime's
// first use.
void keep_python_off_untold_stacks() noexcept;

// Blocks the calling thread until the process ends.
[[noreturn]] void park_until_process_exit() noexcept;

// True once the interpreter has begun to exit. Any thread.
bool is_interpreter_exiting() noexcept;

// Take the lock back (PyEval_RestoreThread) or take it (PyGILState_Ensure).
// Once the interpreter has begun to exit, a thread other than the exiting
// one never returns from these: CPython would end it by unwinding it, so it
// is parked until the process ends instead. A thread that has had the lock
// for a whole switch interval, letting go of it only for moments, first
// leaves it to waiting threads for a pause (lock.cpp): CPython's own turns
// never reach a thread that waits while another lets go and takes the lock
// straight back.
void restore_thread_or_park(PyThreadState* state) noexcept;
PyGILState_STATE ensure_lock_or_park() noexcept;

// Let go of the lock (PyEval_SaveThread) or of a take of it
// (PyGILState_Release), noting when for the thread's turns (lock.cpp).
PyThreadState* release_lock() noexcept;
void release_lock(PyGILState_STATE taken) noexcept;

// Threads inside a take of the lock through this module. Any thread; for tests.
int lock_takes_waiting() noexcept;

// Lets the threads waiting for the lock have it, then takes it back: for a
// native loop that must hold the lock (it reads Python objects in place),
// called between pieces of about a millisecond, so that no other thread
// waits longer than a piece. The lock stays released for a short pause:
// CPython hands it over at once only to a thread that has waited a whole
// switch interval, and one released and taken straight back would be taken
// back by this thread nearly every time (the waiter is still waking), which
// also restarts the waiter's interval. REQUIRES: the lock.
void let_waiting_threads_run() noexcept;

// Paces a loop over many Python objects that holds the lock throughout (a
// batch of documents converted one by one): between items, lets waiting
// threads run once a millisecond has passed since it last did. Any thread
// that holds the lock; one loop per object.
//
// Reading the clock costs about what converting a small item does (tens of
// nanoseconds on a virtual machine), so it is read every few items: every
// item while items are slow, up to every kMostItemsPerLook while the items
// between two reads took a small part of a turn.
class LockTurns {
 public:
  void between_items() noexcept {
    if (++items_since_look_ >= items_per_look_) look();
  }

 private:
  static constexpr std::uint32_t kMostItemsPerLook = 32;

  void look() noexcept;

  std::chrono::steady_clock::time_point last_turn_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_look_ = last_turn_;
  std::uint32_t items_since_look_ = 0;
  std::uint32_t items_per_look_ = 1;
};

namespace detail {

// Releases the lock for its lifetime, with the lock count suspended; takes the
// lock back and releases the deferred references in reacquire() (or on
// destruction, e.g. when a forced unwind passes).
class LockRelease {
 public:
  LockRelease() noexcept;
  ~LockRelease() { reacquire(); }
  void reacquire() noexcept;
  // Takes the lock back for `body(context)` alone, counting the hold, and
  // releases it again. REQUIRES: the lock is released here.
  void run_with_lock(void (*body)(void*), void* context) noexcept;
  LockRelease(const LockRelease&) = delete;
  LockRelease& operator=(const LockRelease&) = delete;

 private:
  LockCountSuspension count_;
  PyThreadState* thread_state_;
};

// The work's outcome, with errors already turned into what crosses into
// Python: pending errors of `error_class` (or the class the error's kind
// decides) for core errors (rendered before the lock is taken back), the
// exception itself for anything else.
template <class Work>
auto run_captured(Work& work, PyObject* error_class) -> std::pair<runtime::Outcome<std::invoke_result_t<Work&>>,
                                                                  std::optional<PendingError>> {
  runtime::Outcome<std::invoke_result_t<Work&>> outcome = runtime::capture_outcome(work);
  if (outcome.has_value()) return {std::move(outcome), std::nullopt};
  try {
    std::rethrow_exception(outcome.error());
  } catch (const core::Error& error) {
    return {std::move(outcome), PendingError(exception_class_of(error, error_class), std::string(error.display_text()))};
  } catch (...) {
    return {std::move(outcome), std::nullopt};
  }
}

}  // namespace detail

}  // namespace tarnwick::py
