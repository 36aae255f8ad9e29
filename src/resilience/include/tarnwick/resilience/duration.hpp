// The durations of the decorators' settings (delays, deadlines).
#pragma once

#include <chrono>
#include <cstdint>

namespace tarnwick::resilience {

using Duration = std::chrono::nanoseconds;

// `milliseconds` as a Duration, saturated at the largest one (about 292
// years, which no wait reaches) instead of overflowing.
constexpr Duration duration_from_ms(std::uint64_t milliseconds) noexcept {
  constexpr auto kMaxMilliseconds = static_cast<std::uint64_t>(Duration::max().count() / 1'000'000);
  if (milliseconds > kMaxMilliseconds) return Duration::max();
  return std::chrono::milliseconds(static_cast<std::int64_t>(milliseconds));
}

}  // namespace tarnwick::resilience
