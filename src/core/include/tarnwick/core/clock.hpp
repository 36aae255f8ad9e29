// The time that expiry, time-to-live and recency code reads, behind one
// interface so that a test moves a clock instead of sleeping (the Env of
// LevelDB-style engines). Stamps that only record when something happened
// read wall_clock.hpp directly.
//
// Thread safety: every clock may be read from any thread at once; a
// ManualClock may be moved while others read it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace tarnwick::core {

class Clock {
 public:
  Clock() = default;
  virtual ~Clock() = default;
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;

  // Wall time: whole milliseconds since the Unix epoch, 0 before it.
  virtual std::uint64_t now_ms() const noexcept = 0;
  // Monotonic time, for intervals that a change of the wall clock must not
  // stretch or cut.
  virtual std::chrono::steady_clock::time_point steady_now() const noexcept = 0;
};

// The system's clocks. Shared, never null.
const std::shared_ptr<const Clock>& system_clock() noexcept;

// A clock that stands still until it is moved; both readings move together.
// With `follows_system` it reads the system's clocks until it is first
// moved, then stands at that time: for an object that runs on real time
// unless a test takes its clock over.
class ManualClock final : public Clock {
 public:
  // Starts at the system's current time.
  explicit ManualClock(bool follows_system = false) noexcept;

  std::uint64_t now_ms() const noexcept override;
  std::chrono::steady_clock::time_point steady_now() const noexcept override;

  // Moves the clock forward by `step` (and stops following the system).
  void advance(std::chrono::milliseconds step) noexcept;
  // Sets the wall reading to `now_ms`, moving the monotonic one by as much
  // (backwards too: for tests of recency, not of intervals).
  void set_now_ms(std::uint64_t now_ms) noexcept;

 private:
  void stop_following() noexcept;

  const std::uint64_t start_ms_;
  const std::chrono::steady_clock::time_point start_steady_;
  std::atomic<bool> follows_system_;
  std::atomic<std::int64_t> moved_ms_{0};  // since the start; negative after a set into the past
};

}  // namespace tarnwick::core
