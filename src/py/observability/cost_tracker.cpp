/*
 * Binds the native cost tracker and its price table to Python. `create` turns the caller's dict
 * into a native PriceTable, held by the tracker behind a shared pointer; the other methods read,
 * reset or replace the totals through that pointer. Reports come from one native snapshot, while
 * pickling uses the separate `content` and `restore` pair. That pair carries totals and no prices.
 */
#include <fmt/format.h>

#include <cmath>
#include <map>
#include <tuple>

#include "binding/convert.hpp"
#include "binding/dict.hpp"
#include "observability/observability.hpp"
#include "tarnwick/observability/prices.hpp"

namespace tarnwick::py {

namespace {

constexpr std::string_view kCostTrackerDoc =
    "Running total of what instrumented chat models cost, in US dollars.\n"
    "\n"
    "`prices` maps a model key to a tuple `(prompt, completion)` of USD per\n"
    "million tokens; `default_prices()` returns the built-in table, which may be\n"
    "changed before it is passed in. A call is priced by the exact key of its\n"
    "model, else by the longest key contained in the lower-cased model name; a\n"
    "model without a price is counted at no cost.\n"
    "\n"
    "The tracker learns of calls only through the chat objects it instruments\n"
    "(`chat.instrument(tracker)`); one tracker may instrument several of them,\n"
    "and their calls add up. Events arrive in batches up to about 16 ms after a\n"
    "call returns, so a total read right after `invoke` may not include it yet.\n"
    "\n"
    "    tracker = CostTracker(default_prices())\n"
    "    chat.instrument(tracker)\n"
    "    chat.invoke(messages)\n"
    "    tracker.snapshot()[\"per_model\"]";

// "usd=${:.4}" as the module has always written it: fixed, four places.
std::string four_places(double value) {
  // Caught first because fmt would write a NaN in lower case, as nan.
  if (std::isnan(value)) return "NaN";
  // Rounds to four places: 1.23456 becomes 1.2346, and 0.00004 shows as 0.0000.
  return fmt::format("{:.4f}", value);
}

// {"calls", "prompt_tokens", "completion_tokens", "usd"} in that order.
Object totals_dict(const observability::CostTotals& totals) {
  // A Python dict keeps insertion order, so the order of this list is the order callers see.
  return dict_of({{"calls", totals.calls},
                  {"prompt_tokens", totals.prompt_tokens},
                  {"completion_tokens", totals.completion_tokens},
                  {"usd", totals.usd}});
}

std::map<std::string, std::tuple<double, double>> default_prices() {
  std::map<std::string, std::tuple<double, double>> prices;
  // The map sorts by key, and the dict built from it follows that order. `emplace` keeps the first
  // price if a key should occur twice.
  for (const auto& [key, price] : observability::default_prices()) prices.emplace(key, std::tuple(price.prompt, price.completion));
  return prices;
}

}  // namespace

const FunctionEntry kDefaultPrices = function<&default_prices>(
    "default_prices",
    "default_prices()\n--\n\n"
    "The built-in price table: a new dict mapping each of 47 hosted model keys to\n"
    "`(prompt, completion)`, USD per million tokens. Embedding and reranking models\n"
    "have a completion price of 0.0. Each call returns a fresh dict.",
    "() -> dict[str, tuple[float, float]]");

const ClassDef& CostTracker::definition() {
  using Bind = py::Bind<CostTracker>;
  // Built at the first call and shared afterwards. The constructor takes the prices and
  // `pickles_with_content` the counts, so a new field in the saved totals has to be added to both
  // `content` and `restore`.
  static const ClassDef definition = Bind::class_def(kObservabilityModule, "CostTracker", kCostTrackerDoc, {
      Bind::constructor<&CostTracker::create>("(prices)",
          "(prices: dict[str, tuple[float, float]])"),
      // The totals are what it has counted, as a memory's messages are.
      Bind::pickles_with_content<&CostTracker::content, &CostTracker::restore>(),
      Bind::method<&CostTracker::usd>("usd", "usd($self)\n--\n\nThe running total in USD.",
          "() -> float"),
      Bind::method<&CostTracker::reset>(
          "reset", "reset($self)\n--\n\nZeroes every total and forgets the models seen; the prices stay.",
          "() -> None"),
      Bind::method<&CostTracker::snapshot>(
          "snapshot", "snapshot($self)\n--\n\n"
                      "All totals at one moment: a dict with \"calls\", \"prompt_tokens\",\n"
                      "\"completion_tokens\", \"usd\" and \"per_model\", which maps each model name\n"
                      "to a dict of the same four totals for that model.",
          "() -> CostSnapshot"),
      Bind::repr<&CostTracker::repr>(),
  });
  return definition;
}

CostTracker CostTracker::create(Dict prices) {
  // Filled completely before the tracker exists: a key that is not text, or a value that is not a
  // pair of numbers, throws out of the loop and no tracker is made.
  observability::PriceTable table;
  for_each_item(prices.get(), [&](PyObject* key, PyObject* value) {
    std::string model = from_python<std::string>(key);
    const auto [prompt, completion] = from_python<std::tuple<double, double>>(value);
    // If two Python keys convert to the same text, the later one wins. The pair is read as prompt
    // price first, completion price second, so (3.0, 15.0) sets prompt to 3.0.
    table.insert_or_assign(std::move(model), observability::ModelPrice{prompt, completion});
  });
  // The table is moved into the tracker, so changing the Python dict later has no effect on its
  // prices.
  return CostTracker(std::make_shared<observability::CostTracker>(std::move(table)));
}

double CostTracker::usd() const { return tracker_->usd(); }

void CostTracker::reset() const { tracker_->reset(); }

Object CostTracker::snapshot() const {
  // One native snapshot feeds both the overall and the per-model figures, so a call counted
  // meanwhile cannot appear in one and not in the other.
  const observability::CostSnapshot snapshot = tracker_->snapshot();
  Object per_model = checked_object(PyDict_New());
  for (const auto& [model, totals] : snapshot.per_model) {
    const Object key = Object::steal(to_python(model));
    // PyDict_SetItem takes references of its own, unlike PyList_SetItem, so the key and the
    // temporary totals dict are released here as usual.
    if (PyDict_SetItem(per_model.get(), key.get(), totals_dict(totals).get()) != 0) throw PythonErrorSet{};
  }
  Object dict = totals_dict(snapshot.total);
  // Added after the four totals, so "per_model" comes last. With no calls counted it is an empty
  // dict, not a missing key.
  set_item(dict.get(), "per_model", std::move(per_model));
  return dict;
}

namespace {

CostTracker::SavedTotals saved_tuple(observability::SavedCostTotals totals) {
  // The dollars travel as `usd_addends`, the parts of the sum, and not as the single `usd` figure
  // that `snapshot` reports.
  return {totals.calls, totals.prompt_tokens, totals.completion_tokens, std::move(totals.usd_addends)};
}

observability::SavedCostTotals saved_totals(CostTracker::SavedTotals tuple) {
  // The names refer into the by-value parameter, so the move below empties this function's own
  // tuple. A plain `auto` would copy the addends first.
  auto& [calls, prompt_tokens, completion_tokens, usd_addends] = tuple;
  return {calls, prompt_tokens, completion_tokens, std::move(usd_addends)};
}

}  // namespace

CostTracker::Content CostTracker::content() const {
  observability::SavedCosts saved = tracker_->save();
  Content content{saved_tuple(std::move(saved.total)), {}};
  // The native list has non-const names, so name and totals can both be moved out; `saved` is not
  // used afterwards.
  for (auto& [model, totals] : saved.per_model) content.second.emplace(std::move(model), saved_tuple(std::move(totals)));
  return content;
}

void CostTracker::restore(Content content) {
  observability::SavedCosts saved{saved_totals(std::move(content.first)), {}};
  // The opposite direction of `content`: the totals are moved, while the model name is copied.
  for (auto& [model, totals] : content.second) saved.per_model.emplace_back(model, saved_totals(std::move(totals)));
  // Runs once everything is converted, so the tracker gets the overall and the per-model totals in
  // a single call.
  tracker_->restore(saved);
}

std::string CostTracker::repr() const {
  // Both figures come from the same snapshot, so they belong together: three calls costing 1.23456
  // show as CostTracker(calls=3, usd=$1.2346).
  const observability::CostTotals totals = tracker_->snapshot().total;
  return fmt::format("CostTracker(calls={}, usd=${})", totals.calls, four_places(totals.usd));
}

}  // namespace tarnwick::py
