#include "tarnwick/observability/shutdown.hpp"

namespace tarnwick::observability {

ShutdownSignal::ShutdownSignal()
    : fired_(std::make_shared<std::atomic<bool>>(false)), notifier_(std::make_shared<runtime::Notifier>()) {}

void ShutdownSignal::signal() const noexcept {
  // The flag is set before the epoch advances, and a waiter reads the epoch
  // before its second look at the flag: a signal between a waiter's two
  // looks is caught by one of them.
  fired_->exchange(true, std::memory_order_seq_cst);
  notifier_->notify_all();
}

bool ShutdownSignal::is_signaled() const noexcept { return fired_->load(std::memory_order_seq_cst); }

bool ShutdownSignal::wait(runtime::Deadline deadline) const {
  if (is_signaled()) return true;
  const std::uint64_t ticket = notifier_->epoch();
  if (is_signaled()) return true;
  // Only signal() advances the epoch, so a changed epoch means fired.
  return notifier_->wait(ticket, deadline);
}

}  // namespace tarnwick::observability
