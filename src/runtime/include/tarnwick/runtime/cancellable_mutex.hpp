// A FIFO mutual-exclusion lock whose lock() waits observe the current token
// and a deadline (wait.hpp): for state held across waits, such as a token
// bucket that sleeps while it refills. Not recursive.
//
//   CancellableMutex bucket_lock;
//   auto guard = bucket_lock.lock();   // throws Cancelled while queued
//
// Thread-safety: any thread may use it; a guard may be released on any thread.
#pragma once

#include <optional>

#include "tarnwick/runtime/semaphore.hpp"

namespace tarnwick::runtime {

// Holds the lock; unlocks when destroyed. Move-only.
class MutexGuard {
 public:
  MutexGuard() = default;
  MutexGuard(MutexGuard&&) noexcept = default;
  MutexGuard& operator=(MutexGuard&&) noexcept = default;
  bool owns_lock() const noexcept { return permit_.count() != 0; }
  void unlock() noexcept { permit_.release(); }

 private:
  friend class CancellableMutex;
  explicit MutexGuard(SemaphorePermit permit) noexcept : permit_(std::move(permit)) {}
  SemaphorePermit permit_;
};

class CancellableMutex {
 public:
  CancellableMutex() : permits_(1) {}
  CancellableMutex(const CancellableMutex&) = delete;
  CancellableMutex& operator=(const CancellableMutex&) = delete;

  // Waits in FIFO order. Throws Cancelled.
  MutexGuard lock() { return MutexGuard(permits_.acquire()); }
  // nullopt when the deadline passes first.
  std::optional<MutexGuard> lock(Deadline deadline) { return wrap(permits_.acquire(1, deadline)); }
  std::optional<MutexGuard> lock(Deadline deadline, const CancelToken& token) {
    return wrap(permits_.acquire(1, deadline, token));
  }
  std::optional<MutexGuard> try_lock() { return wrap(permits_.try_acquire()); }
  // Threads queued for the lock right now (for tests; see Semaphore).
  std::size_t waiter_count() const noexcept { return permits_.waiter_count(); }

 private:
  static std::optional<MutexGuard> wrap(std::optional<SemaphorePermit> permit) {
    if (!permit) return std::nullopt;
    return MutexGuard(std::move(*permit));
  }
  Semaphore permits_;
};

}  // namespace tarnwick::runtime
