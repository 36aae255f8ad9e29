// The blocking front's one way of waiting for the reactor.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "transfer.hpp"

namespace tarnwick::http::detail {

// How long a front spins on the transfer's version before it sleeps: a reply
// from a nearby server often comes back within this time, and waking a
// sleeping thread costs about as much again.
inline constexpr auto kFrontSpin = std::chrono::microseconds(50);

// Waits on `transfer.changed` until `is_done()` holds. REQUIRES: `lock` holds
// `transfer.mutex`.
template <typename Predicate>
void wait_for_transfer(Transfer& transfer, std::unique_lock<std::mutex>& lock, Predicate is_done) {
  if (is_done()) return;
  const std::uint64_t seen = transfer.version.load(std::memory_order_relaxed);
  lock.unlock();
  const auto give_up = std::chrono::steady_clock::now() + kFrontSpin;
  bool has_changed = false;
  for (int round = 0; !has_changed; ++round) {
    has_changed = transfer.version.load(std::memory_order_acquire) != seen;
    if ((round & 63) == 63 && std::chrono::steady_clock::now() >= give_up) break;
#if defined(__x86_64__)
    __builtin_ia32_pause();
#endif
  }
  lock.lock();
  transfer.changed.wait(lock, is_done);
}

}  // namespace tarnwick::http::detail
