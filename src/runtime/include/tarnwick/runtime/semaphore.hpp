// A counting semaphore with strict FIFO fairness: a waiter is served only
// after every waiter that came before it, even when enough permits for a
// later, smaller request are free. Acquiring waits observe the current token
// and a deadline (wait.hpp); a cancelled or timed-out waiter leaves the queue
// and the waiters behind it move up. Counts go up to kMaxPermits (2^61 - 1).
//
//   Semaphore limit(8);
//   auto permit = limit.acquire();      // released when `permit` goes
//
// Thread-safety: copies share one semaphore; any thread may use them. A
// permit keeps the semaphore alive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/wait.hpp"

namespace tarnwick::runtime {

namespace detail {
class SemaphoreState;
}

class Semaphore;

// Permits taken from a semaphore, given back when the permit is destroyed.
// Move-only.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& other) noexcept;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  ~SemaphorePermit() { release(); }

  std::uint64_t count() const noexcept { return count_; }
  // Gives the permits back now.
  void release() noexcept;
  // Gives back now every permit beyond the first `count` (none when it holds
  // no more): for a holder that took room for the most it might need and
  // has learnt what it does need.
  void release_beyond(std::uint64_t count) noexcept;
  // Keeps the permits taken for good: the semaphore has that many fewer.
  void forget() noexcept;

 private:
  friend class Semaphore;
  SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state, std::uint64_t count) noexcept
      : state_(std::move(state)), count_(count) {}
  std::shared_ptr<detail::SemaphoreState> state_;
  std::uint64_t count_ = 0;
};

class Semaphore {
 public:
  static constexpr std::uint64_t kMaxPermits = (std::uint64_t{1} << 61) - 1;

  // REQUIRES: permits <= kMaxPermits (throws std::invalid_argument otherwise).
  explicit Semaphore(std::uint64_t permits);

  // Takes `count` permits, waiting in FIFO order. Throws Cancelled (nothing
  // taken). REQUIRES: 1 <= count <= kMaxPermits (std::invalid_argument).
  SemaphorePermit acquire(std::uint64_t count = 1);
  // The same, nullopt when the deadline passes first.
  std::optional<SemaphorePermit> acquire(std::uint64_t count, Deadline deadline);
  std::optional<SemaphorePermit> acquire(std::uint64_t count, Deadline deadline, const CancelToken& token);
  // Never waits; also fails while others are queued (FIFO).
  std::optional<SemaphorePermit> try_acquire(std::uint64_t count = 1);

  // Adds permits (e.g. a token bucket's refill) and serves waiters.
  // REQUIRES: the total stays <= kMaxPermits (std::invalid_argument).
  void add_permits(std::uint64_t count);
  // Permits free right now.
  std::uint64_t available_permits() const noexcept;
  // Threads queued for permits right now. For tests that must act only once
  // a thread is queued; a snapshot that may be stale when it returns.
  std::size_t waiter_count() const noexcept;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace tarnwick::runtime
