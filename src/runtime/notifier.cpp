#include "tarnwick/runtime/notifier.hpp"

namespace tarnwick::runtime {

std::uint64_t Notifier::epoch() const noexcept {
  std::lock_guard lock(mutex_);
  return epoch_;
}

void Notifier::notify_all() noexcept {
  std::lock_guard lock(mutex_);
  ++epoch_;
  waiters_.notify_all();
}

bool Notifier::wait(std::uint64_t seen_epoch, Deadline deadline) {
  return wait(seen_epoch, deadline, current_cancel_token());
}

bool Notifier::wait(std::uint64_t seen_epoch, Deadline deadline, const CancelToken& token) {
  std::unique_lock lock(mutex_);
  while (epoch_ == seen_epoch) {
    if (token.is_cancelled()) detail::throw_cancelled(token);
    detail::Waiter waiter;
    switch (detail::block(lock, waiters_, waiter, deadline, token)) {
      case detail::BlockResult::kNotified:
        break;
      case detail::BlockResult::kTimedOut:
        return false;
      case detail::BlockResult::kCancelled:
        detail::throw_cancelled(token);
    }
  }
  return true;
}

}  // namespace tarnwick::runtime
