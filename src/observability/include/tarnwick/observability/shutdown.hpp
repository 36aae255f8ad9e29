// A shutdown signal: one event that fires once and releases every waiter,
// with no payload. Waits that begin after it fired return at once. Copies
// share the state, so a copy signalled anywhere is signalled everywhere.
//
//   ShutdownSignal stop;
//   workers.spawn([stop] { while (!stop.is_signaled()) work(); });
//   stop.signal();
//
// Thread-safety: any thread, any number of waiters.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "tarnwick/runtime/notifier.hpp"
#include "tarnwick/runtime/wait.hpp"

namespace tarnwick::observability {

class ShutdownSignal {
 public:
  ShutdownSignal()
      : fired_(std::make_shared<std::atomic<bool>>(false)), notifier_(std::make_shared<runtime::Notifier>()) {}

  // Fires the signal and wakes every current waiter. Repeating it is harmless.
  void signal() const noexcept {
    // The flag is set before the epoch advances, and a waiter reads the epoch
    // before its second look at the flag: a signal between a waiter's two
    // looks is caught by one of them.
    fired_->exchange(true, std::memory_order_seq_cst);
    notifier_->notify_all();
  }
  bool is_signaled() const noexcept { return fired_->load(std::memory_order_seq_cst); }
  // Blocks until the signal has fired (true), or the deadline passes (false).
  // Throws runtime::Cancelled, as every wait of the kit.
  bool wait(runtime::Deadline deadline = runtime::Deadline::never()) const {
    if (is_signaled()) return true;
    const std::uint64_t ticket = notifier_->epoch();
    if (is_signaled()) return true;
    // Only signal() advances the epoch, so a changed epoch means fired.
    return notifier_->wait(ticket, deadline);
  }

 private:
  std::shared_ptr<std::atomic<bool>> fired_;
  std::shared_ptr<runtime::Notifier> notifier_;
};

}  // namespace tarnwick::observability
