#include "tarnwick/runtime/future.hpp"

#include "pool.hpp"
#include "tarnwick/runtime/runtime.hpp"

namespace tarnwick::runtime::detail {

bool FutureCore::is_ready() const noexcept {
  std::lock_guard lock(mutex_);
  return is_ready_;
}

bool FutureCore::wait(Deadline deadline, const CancelToken& token) {
  // A worker that would block on a task nobody has started runs it itself:
  // nested fan-out then needs no extra thread. Only without a deadline,
  // since the task may take longer than the wait is allowed to.
  if (producer_ != nullptr && deadline.is_never() && on_runtime_thread() && !token.is_cancelled() &&
      producer_->claim()) {
    producer_->run();
  }
  std::unique_lock lock(mutex_);
  if (is_ready_) return true;
  Waiter waiter;
  switch (block(lock, waiters_, waiter, deadline, token)) {
    case BlockResult::kNotified:
      return true;
    case BlockResult::kTimedOut:
      return false;
    case BlockResult::kCancelled:
      break;
  }
  lock.unlock();
  throw_cancelled(token);
}

}  // namespace tarnwick::runtime::detail
