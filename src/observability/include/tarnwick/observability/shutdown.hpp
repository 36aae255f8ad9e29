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
#include <memory>

#include "tarnwick/runtime/notifier.hpp"
#include "tarnwick/runtime/wait.hpp"

namespace tarnwick::observability {

class ShutdownSignal {
 public:
  ShutdownSignal();

  // Fires the signal and wakes every current waiter. Repeating it is harmless.
  void signal() const noexcept;
  bool is_signaled() const noexcept;
  // Blocks until the signal has fired (true), or the deadline passes (false).
  // Throws runtime::Cancelled, as every wait of the kit.
  bool wait(runtime::Deadline deadline = runtime::Deadline::never()) const;

 private:
  std::shared_ptr<std::atomic<bool>> fired_;
  std::shared_ptr<runtime::Notifier> notifier_;
};

}  // namespace tarnwick::observability
