/*
 * Puts the caller to sleep until a deadline or a cancellation, and builds a periodic tick on that.
 * The sleeps all end in the last sleep_until, which blocks on a wait list of its own; Interval
 * keeps the time of its coming tick in next_.
 */
#include "tarnwick/runtime/sleep.hpp"

#include <mutex>
#include <stdexcept>

#include "tarnwick/runtime/detail/wait_list.hpp"

namespace tarnwick::runtime {

void sleep_for(Clock::duration duration) { sleep_until(Deadline::after(duration), current_cancel_token()); }

void sleep_for(Clock::duration duration, const CancelToken& token) {
  sleep_until(Deadline::after(duration), token);
}

void sleep_until(Deadline deadline) { sleep_until(deadline, current_cancel_token()); }

void sleep_until(Deadline deadline, const CancelToken& token) {
  // Comes before the deadline test, so a cancelled caller gets the exception even when the
  // deadline has already passed.
  token.throw_if_cancelled();
  if (deadline.has_passed()) return;
  // A wait that nothing notifies: only the deadline or the token end it.
  std::mutex mutex;
  detail::WaitList never_notified;
  detail::Waiter waiter;
  std::unique_lock lock(mutex);
  if (detail::block(lock, never_notified, waiter, deadline, token) == detail::BlockResult::kCancelled) {
    detail::throw_cancelled(token);
  }
}

Interval::Interval(Clock::duration period) : period_(period) {
  if (period <= Clock::duration::zero()) throw std::invalid_argument("interval: the period must be positive");
}

Clock::time_point Interval::tick() { return tick(current_cancel_token()); }

Clock::time_point Interval::tick(const CancelToken& token) {
  if (!is_started_) {
    token.throw_if_cancelled();
    is_started_ = true;
    // Makes the first tick due at once.
    next_ = Clock::now();
  }
  sleep_until(Deadline::at(next_), token);
  const Clock::time_point scheduled = next_;
  // With a period of 10 and a tick scheduled at 100, waking at 105 sets the next to 110, while
  // waking at 125 sets it to 135.
  const Clock::time_point now = Clock::now();
  // Behind by more than a period: restart the schedule instead of a burst.
  next_ = now - scheduled > period_ ? now + period_ : scheduled + period_;
  return scheduled;
}

void Interval::reset() {
  is_started_ = true;
  next_ = Clock::now() + period_;
}

}  // namespace tarnwick::runtime
