// A sum of doubles without accumulated rounding error: the running total is
// kept exactly as a short list of non-overlapping partials (Shewchuk's
// expansion), and value() rounds it once, to nearest with ties to even. The
// result depends only on the multiset of addends, never on their order, so
// totals fed by concurrent batches come out the same every run.
//
// Non-finite addends follow IEEE rules (an infinity dominates; opposite
// infinities or a NaN give NaN), as does a total beyond the double range.
// Not thread-safe: its owner locks.
#pragma once

#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

namespace tarnwick::observability {

class ExactSum {
 public:
  void add(double value) {
    if (!std::isfinite(value)) {
      special_ += value;
      return;
    }
    std::size_t kept = 0;
    for (double partial : partials_) {
      if (std::fabs(value) < std::fabs(partial)) std::swap(value, partial);
      const double high = value + partial;
      const double low = partial - (high - value);
      if (low != 0.0) partials_[kept++] = low;
      value = high;
    }
    partials_.resize(kept);
    if (!std::isfinite(value)) {
      special_ += value;  // the total left the double range
      return;
    }
    partials_.push_back(value);
  }

  double value() const {
    if (special_ != 0.0 || std::isnan(special_)) return special_;
    if (partials_.empty()) return 0.0;
    std::size_t index = partials_.size() - 1;
    double high = partials_[index];
    double low = 0.0;
    while (index > 0) {
      const double x = high;
      const double y = partials_[--index];
      high = x + y;
      low = y - (high - x);
      if (low != 0.0) break;
    }
    // Round half to even across the rest of the partials: when the remainder
    // below `low` pushes a tie one way, correct the rounding of high + low.
    if (index > 0 && ((low < 0.0 && partials_[index - 1] < 0.0) || (low > 0.0 && partials_[index - 1] > 0.0))) {
      const double y = low * 2.0;
      const double x = high + y;
      if (y == x - high) high = x;
    }
    return high;
  }

  // Numbers whose exact sum is this one's (the partials, then the sum of
  // the non-finite addends when there are any): adding them to a new
  // ExactSum gives one that reads, and goes on summing, to the same bits.
  std::vector<double> addends() const {
    std::vector<double> numbers = partials_;
    if (special_ != 0.0 || std::isnan(special_)) numbers.push_back(special_);
    return numbers;
  }

 private:
  std::vector<double> partials_;  // increasing magnitude, non-overlapping
  double special_ = 0.0;          // the sum of the non-finite addends
};

}  // namespace tarnwick::observability
