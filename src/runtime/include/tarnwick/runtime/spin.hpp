// Bounded, adaptive spinning before a thread parks: the runtime's own waits
// and the graph engine's runners use it; anything else should wait through
// the kit's futures, channels and notifiers, which spin with it already.
//
// Parking and being woken costs system calls and, on a virtual machine, tens
// of microseconds; spinning costs a core. A SpinBudget learns from its own
// history: a spin that ended with the condition met lets the next spin go on
// longer (up to the maximum), one that ran out halves the budget (down to the
// minimum), so a waiter whose condition never comes soon stops burning the
// core within a few waits.
#pragma once

#include <sched.h>

#include <algorithm>
#include <atomic>

namespace tarnwick::runtime {

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

class SpinBudget {
 public:
  // Starts at the maximum: a new thread knows nothing yet, and waits at
  // start-up (a pool's first tasks) tend to end soon.
  constexpr SpinBudget(int minimum, int maximum) noexcept
      : minimum_(minimum), maximum_(maximum), budget_(maximum) {}

  // Spins until `is_met()` or the budget runs out; true when it was met.
  template <class Condition>
  bool spin(Condition&& is_met) noexcept {
    const int limit = budget_.load(std::memory_order_relaxed);
    for (int spin = 0; spin < limit; ++spin) {
      if (is_met()) {
        // Met within the budget: allow twice what it took, so a wait that
        // keeps ending about this soon keeps being caught by the spin.
        const int wanted = std::clamp(std::max(limit, 2 * spin + minimum_), minimum_, maximum_);
        if (wanted != limit) budget_.store(wanted, std::memory_order_relaxed);
        return true;
      }
      // Now and then let a thread that shares this core make the progress
      // being waited for.
      if (spin % kYieldEvery == kYieldEvery - 1) {
        sched_yield();
      } else {
        cpu_relax();
      }
    }
    if (is_met()) return true;
    budget_.store(std::max(minimum_, limit / 2), std::memory_order_relaxed);
    return false;
  }

  // The current budget, in spins (for tests).
  int budget() const noexcept { return budget_.load(std::memory_order_relaxed); }

 private:
  static constexpr int kYieldEvery = 128;
  const int minimum_;
  const int maximum_;
  std::atomic<int> budget_;  // relaxed: only a hint, races lose nothing
};

}  // namespace tarnwick::runtime
