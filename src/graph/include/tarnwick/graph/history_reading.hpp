// The one rule of a thread's history read from its checkpoints, shared by
// CompiledGraph::state_history and the Python binding's own reading of the
// stored rows (which makes its objects straight from the state bytes): the
// rows are read in stored order, and a state that cannot be decoded fails
// the whole history, the failure reported being the one met first in step
// order (the stored order among equal steps), once every row is read. The
// entries come stably sorted by step.
// A value for one reading on one thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::graph {

class HistoryReading {
 public:
  // Counts the next row; false when its state need not be decoded, a failure
  // at its step or an earlier one having been met already.
  bool takes(std::uint64_t step) noexcept {
    ++count_;
    step_ = step;
    return !failure_ || failure_->step > step;
  }
  // The decoder's text for the state of the row just counted.
  void refused(std::string detail) { failure_ = Failure{count_, step_, std::move(detail)}; }
  // Throws GraphError "checkpoint error: decode state: thread {}, checkpoint
  // {} of {} in stored order (step {}): {}" when a state was refused.
  void check(std::string_view thread_id) const;

  // The history's entries (each with a `step`) in step order.
  template <class Entry>
  static void sort(std::vector<Entry>& entries) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& left, const Entry& right) { return left.step < right.step; });
  }

 private:
  struct Failure {
    std::uint64_t position;
    std::uint64_t step;
    std::string detail;
  };

  std::uint64_t count_ = 0;
  std::uint64_t step_ = 0;
  std::optional<Failure> failure_;
};

}  // namespace tarnwick::graph
