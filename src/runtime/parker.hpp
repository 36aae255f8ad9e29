// Per-thread parking: the one place where a thread of the kit sleeps.
// Private to the runtime.
#pragma once

#include <atomic>
#include <cstdint>

#include "tarnwick/runtime/wait.hpp"

namespace tarnwick::runtime::detail {

// A binary permit: unpark() grants it (waking the parked thread), park_until()
// consumes it or returns at the deadline. Spurious returns are allowed; the
// caller re-checks its condition.
//
// A futex word of three states: a thread parks only after announcing it
// (kParked), so unpark() makes a system call only when someone sleeps, and a
// permit granted before the park is consumed without one.
class Parker {
 public:
  // The calling thread's parker.
  static Parker& current() noexcept;

  void park_until(Deadline deadline);
  void unpark() noexcept;

 private:
  static constexpr std::int32_t kEmpty = 0;
  static constexpr std::int32_t kNotified = 1;
  static constexpr std::int32_t kParked = -1;
  std::atomic<std::int32_t> state_{kEmpty};
};

// Sleeps while `*word == expected`, until woken or `deadline` (never: no
// limit). Returns at once when the word differs; spurious returns allowed.
void futex_wait(std::atomic<std::int32_t>& word, std::int32_t expected, Deadline deadline) noexcept;
// Wakes up to `count` threads sleeping on `word`.
void futex_wake(std::atomic<std::int32_t>& word, int count) noexcept;

}  // namespace tarnwick::runtime::detail
