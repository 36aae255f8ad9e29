// Counts work done on the calling thread and stops at a cancellation point
// (runtime/wait.hpp) every `period` units of it: how the evaluation's long
// scores (edit distances, trajectories) let the cancel token and Ctrl-C in
// without looking at the clock on every unit.
// Thread safety: one per running score; the calling thread's.
#pragma once

#include <cstddef>

#include "tarnwick/runtime/wait.hpp"

namespace tarnwick::evaluation::detail {

class WorkMeter {
 public:
  explicit WorkMeter(std::size_t period) : period_(period) {}

  // Throws runtime::Cancelled when the current cancel token is cancelled.
  void add(std::size_t work) {
    done_ += work;
    if (done_ < period_) return;
    done_ = 0;
    runtime::cancellation_point();
  }

 private:
  std::size_t period_;
  std::size_t done_ = 0;
};

}  // namespace tarnwick::evaluation::detail
