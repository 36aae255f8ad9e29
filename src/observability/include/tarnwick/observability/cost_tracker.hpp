// The cost tracker: a callback subscriber that counts the calls and tokens of
// instrumented chat models and sums what they cost, in total and per model.
//
// Each end event with usage counts one call, priced with lookup_price:
//   cost = completion / 1e6 * completion price + prompt / 1e6 * prompt price
// in double precision (a model without a price costs 0.0 and is still
// counted). Start and error events, and end events without usage, change
// nothing. The USD totals are the exact sums of the calls' costs, rounded
// once when read, so many small costs lose nothing and the order in which
// concurrent buses deliver makes no difference.
//
// Thread-safety: any thread; on_events takes the write lock once per batch,
// the readers a read lock, so a snapshot is one consistent moment.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tarnwick/observability/callback.hpp"
#include "tarnwick/observability/prices.hpp"

namespace tarnwick::observability {

struct CostTotals {
  std::uint64_t calls = 0;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  double usd = 0.0;

  friend bool operator==(const CostTotals&, const CostTotals&) = default;
};

struct CostSnapshot {
  CostTotals total;
  std::unordered_map<std::string, CostTotals> per_model;  // by the model name the events reported
};

// A tracker's totals as it keeps them, for a copy of it (a pickle): the USD
// sums as numbers whose exact sum they are, not as their rounded values, so
// that the copy goes on summing to the same bits as the original would.
struct SavedCostTotals {
  std::uint64_t calls = 0;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::vector<double> usd_addends;
};
struct SavedCosts {
  SavedCostTotals total;
  std::vector<std::pair<std::string, SavedCostTotals>> per_model;  // in no defined order
};

class CostTracker final : public CallbackSubscriber {
 public:
  // A tracker over `prices` (kept unchanged) with zero totals.
  explicit CostTracker(PriceTable prices);
  ~CostTracker() override;

  void on_events(std::span<const CallbackEvent> batch) override;

  double usd() const;
  CostSnapshot snapshot() const;
  // Zeroes the totals and forgets every model; the prices stay.
  void reset();
  // Every total at one moment, as kept.
  SavedCosts save() const;
  // Replaces every total with `saved`'s; the prices stay.
  void restore(const SavedCosts& saved);
  const PriceTable& prices() const noexcept { return prices_; }

 private:
  struct Totals;

  const PriceTable prices_;
  mutable std::shared_mutex mutex_;
  std::unique_ptr<Totals> totals_;  // guarded by mutex_
};

}  // namespace tarnwick::observability
