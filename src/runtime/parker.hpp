// Per-thread parking: the one place where a thread of the kit sleeps.
// Private to the runtime.
#pragma once

#include <atomic>
#include <cstdint>

#include "tarnwick/runtime/wait.hpp"

namespace tarnwick::runtime::detail {

class Fiber;
class Parker;

// Queues a fiber that was switched out to run again on its home thread.
void make_fiber_ready(Fiber& fiber) noexcept;

// A park that holds a pool thread (a task's wait that cannot switch out)
// would keep the fibers that thread started from running when they are
// made ready; the work it waits for may itself wait for them. So such a
// park registers as its thread's host: a fiber made ready unparks it, and
// it runs the ready fibers from within the wait before it returns.
// host_fibers returns the host before, given back to stop_hosting_fibers.
bool has_fibers_to_host() noexcept;
Parker* host_fibers(Parker* parker) noexcept;
void stop_hosting_fibers(Parker* previous) noexcept;

// A binary permit: unpark() grants it (waking the parked thread), park_until()
// consumes it or returns at the deadline. Spurious returns are allowed; the
// caller re-checks its condition.
//
// A futex word of three states: a thread parks only after announcing it
// (kParked), so unpark() makes a system call only when someone sleeps, and a
// permit granted before the park is consumed without one.
//
// A fiber's parker (fiber.hpp) parks by switching its fiber out when it may
// (can_switch): its thread then sets kSwitchedOut once it has left the
// fiber's stack, and the unpark() that finds that state queues the fiber
// on its home. Where it may not switch, it sleeps on the word as a thread's.
class Parker {
 public:
  // The calling task's parker: its fiber's, or else its thread's.
  static Parker& current() noexcept;

  void park_until(Deadline deadline);
  void unpark() noexcept;

  // On the fiber's home thread, right after the fiber switched out to park:
  // marks it parked. False when the permit came first: the fiber is to run
  // again now.
  bool settle_switched_out() noexcept {
    std::int32_t expected = kEmpty;
    return state_.compare_exchange_strong(expected, kSwitchedOut, std::memory_order_acq_rel);
  }

 private:
  friend class Fiber;
  void park_switched_out(Deadline deadline);

  static constexpr std::int32_t kEmpty = 0;
  static constexpr std::int32_t kNotified = 1;
  static constexpr std::int32_t kParked = -1;
  static constexpr std::int32_t kSwitchedOut = -2;
  std::atomic<std::int32_t> state_{kEmpty};
  Fiber* fiber_ = nullptr;  // the fiber this parker belongs to, or null for a thread's
};

// Sleeps while `*word == expected`, until woken or `deadline` (never: no
// limit). Returns at once when the word differs; spurious returns allowed.
void futex_wait(std::atomic<std::int32_t>& word, std::int32_t expected, Deadline deadline) noexcept;
// Wakes up to `count` threads sleeping on `word`.
void futex_wake(std::atomic<std::int32_t>& word, int count) noexcept;

}  // namespace tarnwick::runtime::detail
