/*
 * Provides two time sources behind one interface: a shared clock that reads the system, and
 * ManualClock, which can pass the system's time through until the first advance or set_now_ms
 * takes it over. From then on both of its readings come from one offset, moved_ms_, added to the
 * wall and steady starting points taken at construction, so the two move together.
 */
#include "tarnwick/core/clock.hpp"

#include "tarnwick/core/wall_clock.hpp"

namespace tarnwick::core {
namespace {

class SystemClock final : public Clock {
 public:
  std::uint64_t now_ms() const noexcept override { return wall_clock_ms(); }
  std::chrono::steady_clock::time_point steady_now() const noexcept override {
    return std::chrono::steady_clock::now();
  }
};

}  // namespace

const std::shared_ptr<const Clock>& system_clock() noexcept {
  static const std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

ManualClock::ManualClock(bool follows_system) noexcept
    : start_ms_(wall_clock_ms()), start_steady_(std::chrono::steady_clock::now()), follows_system_(follows_system) {}

std::uint64_t ManualClock::now_ms() const noexcept {
  if (follows_system_.load(std::memory_order_acquire)) return wall_clock_ms();
  const std::int64_t moved = moved_ms_.load(std::memory_order_acquire);
  // With a start of 1000, an offset of -1500 reads as 0 instead of wrapping to a huge time; -400
  // passes the check, and the unsigned addition below wraps round to 600.
  if (moved < 0 && static_cast<std::uint64_t>(-moved) > start_ms_) return 0;
  return start_ms_ + static_cast<std::uint64_t>(moved);
}

std::chrono::steady_clock::time_point ManualClock::steady_now() const noexcept {
  if (follows_system_.load(std::memory_order_acquire)) return std::chrono::steady_clock::now();
  return start_steady_ + std::chrono::milliseconds(moved_ms_.load(std::memory_order_acquire));
}

void ManualClock::advance(std::chrono::milliseconds step) noexcept {
  stop_following();
  moved_ms_.fetch_add(step.count(), std::memory_order_acq_rel);
}

void ManualClock::set_now_ms(std::uint64_t now_ms) noexcept {
  stop_following();
  // For a time before the start the unsigned difference wraps and the cast makes it negative:
  // start 1000 and now 400 give -600.
  moved_ms_.store(static_cast<std::int64_t>(now_ms - start_ms_), std::memory_order_release);
}

void ManualClock::stop_following() noexcept {
  if (!follows_system_.load(std::memory_order_acquire)) return;
  // Taken over: the clock stands at the system's present from here on.
  const auto since_start =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_steady_);
  // The offset is stored before the flag is cleared, so a reader that sees the flag cleared also
  // sees the offset.
  moved_ms_.store(since_start.count(), std::memory_order_release);
  follows_system_.store(false, std::memory_order_release);
}

}  // namespace tarnwick::core
