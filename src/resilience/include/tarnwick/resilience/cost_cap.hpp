// Cost-capped chat model: a cap in US dollars on everything called through
// it. Each call first compares the running total with the cap and, once the
// total is at or above it, is refused with core::Error::invalid_input before
// the provider is reached. Each success is priced from its usage with a price
// table (dollars per million tokens; cache writes at 1.25 and cache reads at
// 0.1 times the prompt price), looked up by the model name the reply reports;
// a model the table does not price costs nothing.
//
// The test and the charge are separate steps: calls that pass the test while
// the total is below the cap all go ahead and may together carry the total
// past it; the call after them is refused. So concurrent callers overspend by
// at most what the calls in flight at the crossing cost.
//
// A stream is charged when its final event (Done) passes, from the usage it
// carries. A stream that ends or is dropped without that event is charged an
// estimate instead, since the provider bills what it generated all the same:
// the prompt counted with the tokenizer of the inner model's name, plus the
// text and tool-call arguments received, priced under that name.
//
// Thread safety: the total is the only mutable state, one double behind a
// lock held for a read, an addition or a reset, never across a call. The
// total is shared with every stream handed out, so it outlives the model.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "tarnwick/core/model.hpp"
#include "tarnwick/observability/prices.hpp"

namespace tarnwick::resilience {

// Dollars charged so far, shared by a decorator, its owner and its streams.
class CostTotal {
 public:
  double read() const {
    std::lock_guard lock(mutex_);
    return total_;
  }
  // Adds `usd` and returns the new total.
  double add(double usd) {
    std::lock_guard lock(mutex_);
    total_ += usd;
    return total_;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    total_ = 0.0;
  }

 private:
  mutable std::mutex mutex_;
  double total_ = 0.0;  // guarded by mutex_
};

// The price of a usage under `prices`, looked up by `model`: 0 when the
// table has no price for it.
double price_usage(const observability::PriceTable& prices, std::string_view model, const core::Usage& usage);

class CostCappedChatModel final : public core::ChatModel {
 public:
  // A negative cap, or one that is not a number, is stored as 0 (every call
  // is refused).
  CostCappedChatModel(std::shared_ptr<core::ChatModel> inner, double max_usd, observability::PriceTable prices);

  std::string_view name() const override { return inner_->name(); }
  std::string cache_identity() const override { return inner_->cache_identity(); }
  double max_usd() const noexcept { return max_usd_; }
  double total_usd() const { return total_->read(); }
  // The cap minus the total, never below 0.
  double remaining_usd() const;
  void reset() { total_->reset(); }
  const std::shared_ptr<CostTotal>& total() const noexcept { return total_; }

  // Prices `response` by its model and usage, adds the price to the total
  // and returns it.
  double charge(const core::ChatResponse& response);

 private:
  // Refusal: "CostCappedChatModel: cost cap exceeded (${total:.4f} used,
  // ${cap:.4f} limit)". Event on success: "CostCappedChatModel charged"
  // (debug: model, call_usd, total_usd, cap_usd), also when the price is 0.
  core::ChatResponse do_invoke(std::vector<core::Message> messages, const core::ChatOptions& options) override;
  // The same refusal; then the inner stream, charged as described above.
  std::unique_ptr<core::ChatEventStream> do_stream(std::vector<core::Message> messages,
                                                   const core::ChatOptions& options) override;

  void check_cap() const;

  std::shared_ptr<core::ChatModel> inner_;
  std::shared_ptr<const observability::PriceTable> prices_;
  std::shared_ptr<CostTotal> total_;
  double max_usd_;
};

}  // namespace tarnwick::resilience
