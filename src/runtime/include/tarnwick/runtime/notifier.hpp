// A wake-all notifier: waiters block until the next notify_all(). To wait for
// a condition without missing a notification, read the epoch first, then
// check the condition, then wait on that epoch:
//
//   auto epoch = changes.epoch();
//   while (!ready()) { changes.wait(epoch); epoch = changes.epoch(); }
//
// Thread-safety: any thread may use it. Waits follow the rules of wait.hpp.
#pragma once

#include <cstdint>
#include <mutex>

#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/detail/wait_list.hpp"
#include "tarnwick/runtime/wait.hpp"

namespace tarnwick::runtime {

class Notifier {
 public:
  Notifier() = default;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // The count of notify_all() calls so far.
  std::uint64_t epoch() const noexcept;
  // Increments the epoch and wakes every waiter.
  void notify_all() noexcept;
  // Waits until the epoch differs from `seen_epoch` (true) or the deadline
  // passes (false). Throws Cancelled.
  bool wait(std::uint64_t seen_epoch, Deadline deadline = Deadline::never());
  bool wait(std::uint64_t seen_epoch, Deadline deadline, const CancelToken& token);

 private:
  mutable std::mutex mutex_;
  detail::WaitList waiters_;  // guarded by mutex_
  std::uint64_t epoch_ = 0;   // guarded by mutex_
};

}  // namespace tarnwick::runtime
