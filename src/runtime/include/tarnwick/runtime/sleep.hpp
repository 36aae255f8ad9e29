// Cancellable sleeps and intervals. A sleep wakes at once when the current
// token (or the given one) is cancelled and throws Cancelled; on a runtime
// worker it counts as a blocked wait (wait.hpp).
//
//   sleep_for(backoff);                       // a retry's back-off
//   Interval every(std::chrono::seconds(1));
//   for (;;) { every.tick(); poll(); }
#pragma once

#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/wait.hpp"

namespace tarnwick::runtime {

// Sleeps for `duration` (nothing for zero or less). Throws Cancelled.
void sleep_for(Clock::duration duration);
void sleep_for(Clock::duration duration, const CancelToken& token);
// Sleeps until `deadline` (returns at once when it has passed; a never
// deadline sleeps until cancelled). Throws Cancelled.
void sleep_until(Deadline deadline);
void sleep_until(Deadline deadline, const CancelToken& token);

// Ticks at a fixed period: the first tick() returns at once, each later one
// at the previous tick's time plus the period. A caller that fell more than
// one period behind is not paid back in a burst: the next tick is at once and
// the schedule restarts from it. Used by one thread at a time.
class Interval {
 public:
  // REQUIRES: period > 0 (throws std::invalid_argument otherwise).
  explicit Interval(Clock::duration period);

  // Waits for the next tick and returns its scheduled time. Throws Cancelled
  // (the tick is not consumed).
  Clock::time_point tick();
  Clock::time_point tick(const CancelToken& token);
  // The next tick is one period from now.
  void reset();
  Clock::duration period() const noexcept { return period_; }

 private:
  Clock::duration period_;
  Clock::time_point next_;
  bool is_started_ = false;
};

}  // namespace tarnwick::runtime
