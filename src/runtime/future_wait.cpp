// The wait of a future: the task that would fill it run in place when no
// one has started it, a short spin, then a park in the kit.
#include <atomic>
#include <mutex>

#include "tarnwick/runtime/future.hpp"
#include "tarnwick/runtime/runtime.hpp"
#include "tarnwick/runtime/spin.hpp"
#include "tarnwick/runtime/detail/wait_list.hpp"

namespace tarnwick::runtime::detail {

namespace {

// Spins for a result that is about to land: cheaper than parking and being
// woken when the work is short. Each thread learns how long its waits tend
// to be, so one whose results come late stops spinning soon.
bool spin_until_ready(const std::atomic<bool>& is_ready) noexcept {
  thread_local SpinBudget budget(32, 2048);
  return budget.spin([&] { return is_ready.load(std::memory_order_acquire); });
}

}  // namespace

bool FutureCore::is_ready() const noexcept { return is_ready_.load(std::memory_order_acquire); }

bool FutureCore::wait(Deadline deadline, const CancelToken& token) {
  // A worker that would block on a task nobody has started runs it itself:
  // nested fan-out then needs no extra thread. Only without a deadline,
  // since the task may take longer than the wait is allowed to.
  if (producer_ != nullptr && deadline.is_never() && on_runtime_thread() && !token.is_cancelled() &&
      producer_->claim()) {
    producer_->run();
  }
  if (spin_until_ready(is_ready_)) return true;
  std::unique_lock lock(mutex_);
  if (is_ready_.load(std::memory_order_relaxed)) return true;
  return wait_once(lock, waiters_, deadline, token);
}

}  // namespace tarnwick::runtime::detail
