/*
 * Adds up calls, tokens and cost from chat model events, overall and for each model. on_events is
 * the path by which new usage comes in; it books each counted call to both accounts under one
 * exclusive lock, so readers, who share the lock, see the two agree. save and restore carry the
 * accounts across as plain values.
 */
#include "tarnwick/observability/cost_tracker.hpp"

#include <mutex>
#include <utility>
#include <variant>

#include "exact_sum.hpp"

namespace tarnwick::observability {

namespace {

struct Account {
  std::uint64_t calls = 0;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  ExactSum usd;

  void add(std::uint32_t prompt, std::uint32_t completion, double cost) {
    ++calls;
    prompt_tokens += prompt;
    completion_tokens += completion;
    usd.add(cost);
  }
  CostTotals totals() const { return CostTotals{calls, prompt_tokens, completion_tokens, usd.value()}; }
  // Saves the addends of the sum instead of its value; Account::of adds them again one by one to
  // rebuild it.
  SavedCostTotals saved() const { return SavedCostTotals{calls, prompt_tokens, completion_tokens, usd.addends()}; }

  static Account of(const SavedCostTotals& saved) {
    // Fills the fields by position, so their order in the struct matters here.
    Account account{saved.calls, saved.prompt_tokens, saved.completion_tokens, {}};
    for (const double addend : saved.usd_addends) account.usd.add(addend);
    return account;
  }
};

}  // namespace

struct CostTracker::Totals {
  Account total;
  std::unordered_map<std::string, Account> per_model;
};

CostTracker::CostTracker(PriceTable prices) : prices_(std::move(prices)), totals_(std::make_unique<Totals>()) {}

// Defined here, where Totals is complete, as deleting it through the unique_ptr requires.
CostTracker::~CostTracker() = default;

void CostTracker::on_events(std::span<const CallbackEvent> batch) {
  std::unique_lock lock(mutex_);
  for (const CallbackEvent& event : batch) {
    const auto* call = std::get_if<ChatModelEvent>(&event);
    // Only an end event that carries usage is counted; start events and other kinds of event pass
    // by.
    if (call == nullptr || call->phase != CallbackPhase::kEnd || !call->usage) continue;
    // A model without a price gets a default ModelPrice, and its calls and tokens are still
    // counted.
    const ModelPrice price = lookup_price(prices_, call->model).value_or(ModelPrice{});
    const std::uint32_t prompt = call->usage->prompt;
    const std::uint32_t completion = call->usage->completion;
    // Prices are per million tokens: 500,000 completion tokens at 10 and 1,000,000 prompt tokens
    // at 2 cost 5 + 2 = 7.
    const double cost = (static_cast<double>(completion) / 1'000'000.0) * price.completion +
                        (static_cast<double>(prompt) / 1'000'000.0) * price.prompt;
    totals_->total.add(prompt, completion, cost);
    totals_->per_model[call->model].add(prompt, completion, cost);
  }
}

double CostTracker::usd() const {
  std::shared_lock lock(mutex_);
  return totals_->total.usd.value();
}

CostSnapshot CostTracker::snapshot() const {
  std::shared_lock lock(mutex_);
  CostSnapshot snapshot;
  snapshot.total = totals_->total.totals();
  snapshot.per_model.reserve(totals_->per_model.size());
  for (const auto& [model, account] : totals_->per_model) snapshot.per_model.emplace(model, account.totals());
  return snapshot;
}

void CostTracker::reset() {
  std::unique_lock lock(mutex_);
  *totals_ = Totals{};
}

SavedCosts CostTracker::save() const {
  std::shared_lock lock(mutex_);
  SavedCosts saved;
  saved.total = totals_->total.saved();
  saved.per_model.reserve(totals_->per_model.size());
  for (const auto& [model, account] : totals_->per_model) saved.per_model.emplace_back(model, account.saved());
  return saved;
}

void CostTracker::restore(const SavedCosts& saved) {
  // Built aside and before the lock, so a failure here leaves the present totals alone and readers
  // wait only for the final move. Unlike adding events, this replaces everything held.
  Totals restored;
  restored.total = Account::of(saved.total);
  // If a model is listed twice, the later entry wins; the two are not added.
  for (const auto& [model, totals] : saved.per_model) restored.per_model.insert_or_assign(model, Account::of(totals));
  std::unique_lock lock(mutex_);
  *totals_ = std::move(restored);
}

}  // namespace tarnwick::observability
