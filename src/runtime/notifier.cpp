/*
 * Wakes waiters by raising an epoch under the mutex that wait() compares it under. A caller reads
 * epoch(), checks its condition, then waits on that epoch; a notification in between makes wait()
 * return true at once.
 */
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
    if (!detail::wait_once(lock, waiters_, deadline, token)) return false;
  }
  return true;
}

}  // namespace tarnwick::runtime
