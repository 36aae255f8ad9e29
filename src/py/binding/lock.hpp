// Releasing the interpreter lock around native work, and taking it back
// safely while the interpreter exits.
//
// A call that works natively converts its arguments with the lock held,
// then runs the work with the lock released (run_unlocked; the runtime
// bridge's block_on builds on the same pieces), takes the lock back and
// converts the result. Once the interpreter has begun to exit, CPython ends
// any other thread that takes the lock back by unwinding it (pthread_exit),
// which cannot pass native frames: such a thread is parked until the
// process ends instead, here, at every place that takes the lock.
#pragma once

#include <Python.h>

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

// Blocks the calling thread until the process ends.
[[noreturn]] void park_until_process_exit() noexcept;

// True once the interpreter has begun to exit. Any thread.
bool is_interpreter_exiting() noexcept;

// Take the lock back (PyEval_RestoreThread) or take it (PyGILState_Ensure).
// Once the interpreter has begun to exit, a thread other than the exiting
// one never returns from these: CPython would end it by unwinding it, so it
// is parked until the process ends instead.
void restore_thread_or_park(PyThreadState* state) noexcept;
PyGILState_STATE ensure_lock_or_park() noexcept;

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

// Runs `work()` on this thread with the interpreter lock released and
// returns its value: for native work that needs no runtime (loaders,
// splitters, the BM25 index, kReleaseGil methods). A core error becomes a
// pending error of `error_class` with the error's display text, rendered
// before the lock is taken back; any other exception passes through to the
// call boundary. REQUIRES: the lock; the work touches no Python object.
template <class Work>
auto run_unlocked(Work&& work, PyObject* error_class = PyExc_RuntimeError) -> std::invoke_result_t<Work&> {
  if (!prepare_bridge()) throw PythonErrorSet();
  auto [outcome, pending] = [&] {
    detail::LockRelease release;
    return detail::run_captured(work, error_class);
  }();
  if (pending) throw *pending;
  return std::move(outcome).value();
}

}  // namespace tarnwick::py
