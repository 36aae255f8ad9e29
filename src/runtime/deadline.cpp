/*
 * Turns durations into deadlines and back, clamping negative spans to zero and overlong ones to
 * never.
 */
#include "tarnwick/runtime/wait.hpp"

namespace tarnwick::runtime {

Deadline Deadline::after(Clock::duration duration) noexcept {
  const Clock::time_point now = Clock::now();
  // Tested by subtraction, because now + duration could overflow.
  if (duration > Clock::time_point::max() - now) return Deadline::never();
  if (duration < Clock::duration::zero()) return Deadline::at(now);
  return Deadline::at(now + duration);
}

Clock::duration Deadline::remaining() const noexcept {
  if (is_never()) return Clock::duration::max();
  // Read once, so the difference below cannot be negative.
  const Clock::time_point now = Clock::now();
  return now >= when_ ? Clock::duration::zero() : when_ - now;
}

}  // namespace tarnwick::runtime
