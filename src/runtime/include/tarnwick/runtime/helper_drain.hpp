// Running a batch's items on the calling thread and on helper tasks that take
// them from one shared index: items that never wait (a Python function) cost
// no hand-over, and a long batch never means a task per item.
//
//   auto batch = std::make_shared<Batch>(...);   // batch->drain() takes items until none is left
//   drain_with_helpers(count, runners, [batch] { return batch->drain(); });
//
// Thread-safety: `drain` runs on this thread and on each helper at once.
#pragma once

#include <cstddef>
#include <memory>

#include "tarnwick/runtime/semaphore.hpp"
#include "tarnwick/runtime/task_set.hpp"

namespace tarnwick::runtime {

// Calls `drain` here and on runners - 1 helpers (none for 0 or 1): each call
// takes items until none is left and returns how many it took. Returns when
// all `count` items have ended. The helpers hold copies of `drain`, so what
// it owns must outlive this frame (a shared batch): a helper that starts late
// (the runtime was busy) finds nothing left and no one waits for it. When
// this thread is cancelled, the helpers are cancelled with it and Cancelled
// is thrown.
template <class Drain>
void drain_with_helpers(std::size_t count, std::size_t runners, Drain drain) {
  if (runners <= 1) {
    drain();
    return;
  }
  auto taken_by_helpers = std::make_shared<Semaphore>(0);  // one permit per item a helper took
  // Dropping the set cancels the helpers: when this thread is cancelled, so
  // are the items still running elsewhere.
  TaskSet<bool> helpers;
  for (std::size_t helper_idx = 1; helper_idx < runners; ++helper_idx) {
    helpers.spawn([drain, taken_by_helpers]() mutable {
      for (std::size_t taken = drain(); taken > 0; --taken) taken_by_helpers->add_permits(1);
      return true;
    });
  }
  const std::size_t taken_here = drain();
  if (taken_here < count) taken_by_helpers->acquire(count - taken_here);
}

}  // namespace tarnwick::runtime
