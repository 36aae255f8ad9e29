/*
 * Turns the refusal that a history reading kept, if any, into the thrown error.
 */
#include "tarnwick/graph/history_reading.hpp"

#include <fmt/format.h>

#include "tarnwick/graph/error.hpp"

namespace tarnwick::graph {

void HistoryReading::check(std::string_view thread_id) const {
  if (!failure_) return;
  // `count_` is the thread's total only after every row has gone through takes().
  throw GraphError::checkpoint(fmt::format("decode state: thread {}, checkpoint {} of {} in stored order (step {}): {}",
                                           thread_id, failure_->position, count_, failure_->step, failure_->detail));
}

}  // namespace tarnwick::graph
