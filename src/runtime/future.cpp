#include "tarnwick/runtime/future.hpp"

#include "pool.hpp"
#include "tarnwick/runtime/runtime.hpp"

namespace tarnwick::runtime::detail {

namespace {

// Spins for a few microseconds for a result that is about to land: cheaper
// than parking and being woken when the work is short.
bool spin_until_ready(const std::atomic<bool>& is_ready) noexcept {
  constexpr int kSpins = 1000;
  for (int spin = 0; spin < kSpins; ++spin) {
    if (is_ready.load(std::memory_order_acquire)) return true;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  return false;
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
