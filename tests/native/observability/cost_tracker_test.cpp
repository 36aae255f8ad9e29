/*
 * Checks how model names are matched to prices and how token usage is added up into costs. Events
 * that end a call carry a model name and token counts; the tracker looks up the price, then adds
 * the cost to the total and to that model's own entry. Most tests hand events straight to the
 * tracker, while the last one sends them from concurrent model calls through several buses.
 * Expected dollar amounts are compared exactly, without a tolerance, so the way sums are rounded
 * is part of what is tested.
 */
#include "tarnwick/observability/cost_tracker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/scripted_chat_model.hpp"
#include "tarnwick/observability/instrumented_model.hpp"
#include "tarnwick/observability/prices.hpp"

namespace tarnwick::observability {
namespace {

// Makes the one kind of event the tracker counts: an end event with usage set.
CallbackEvent end_event(std::string model, std::uint32_t prompt, std::uint32_t completion) {
  ChatModelEvent event;
  event.model = std::move(model);
  event.phase = CallbackPhase::kEnd;
  event.usage = core::Usage{.prompt = prompt, .completion = completion, .total = prompt + completion};
  return event;
}

// Calls the tracker directly on this thread, without a bus, so results can be read as soon as it
// returns.
void feed(CostTracker& tracker, std::vector<CallbackEvent> batch) { tracker.on_events(batch); }

TEST(PriceTable, TheBuiltInTableHasItsRows) {
  const PriceTable prices = default_prices();
  EXPECT_EQ(prices.size(), 47u);
  EXPECT_EQ(prices.at("gpt-4o"), (ModelPrice{2.5, 10.0}));
  EXPECT_EQ(prices.at("deepseek-reasoner"), (ModelPrice{0.55, 2.19}));
  EXPECT_EQ(prices.at("jina-reranker-v2"), (ModelPrice{0.018, 0.0}));
  EXPECT_EQ(prices.at("titan-embed-text-v1"), (ModelPrice{0.1, 0.0}));
}

TEST(PriceTable, LookupTakesTheExactKeyElseTheLongestContainedKey) {
  const PriceTable prices = default_prices();
  struct Case {
    const char* model_id;
    std::optional<const char*> priced_as;
  };
  // "gpt-4o-mini-2024-07-18" contains both "gpt-4o" and "gpt-4o-mini"; the longer key must win or
  // the call gets the wrong price. A key may also match in the middle of a name, as with the
  // provider prefixes below.
  const Case cases[] = {
      {"gpt-4o", "gpt-4o"},
      {"gpt-4o-mini-2024-07-18", "gpt-4o-mini"},
      {"GPT-4O", "gpt-4o"},
      {"o1-preview", "o1"},
      {"claude-opus-4-7-20260101", "claude-opus-4-7"},
      {"anthropic.claude-3-5-sonnet-20241022-v2:0", "claude-3-5-sonnet"},
      {"accounts/fireworks/models/llama-3.1-8b-instruct", "llama-3.1-8b"},
      {"my-local-model", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model_id);
    const std::optional<ModelPrice> price = lookup_price(prices, c.model_id);
    if (!c.priced_as) {
      EXPECT_EQ(price, std::nullopt);
    } else {
      EXPECT_EQ(price, prices.at(*c.priced_as));
    }
  }
}

TEST(PriceTable, ExactMatchIsCaseSensitiveAndKeysAreLowerCasedForContainment) {
  const PriceTable prices = {{"Big-Model", {1.0, 1.0}}, {"big", {2.0, 2.0}}, {"ab", {3.0, 3.0}}, {"bc", {4.0, 4.0}}};
  EXPECT_EQ(lookup_price(prices, "Big-Model"), (ModelPrice{1.0, 1.0}));
  // Not an exact match, so both sides are compared in lower case. "big-model" and "big" are both
  // contained, and the longer one sets the price.
  EXPECT_EQ(lookup_price(prices, "BIG-MODEL-2"), (ModelPrice{1.0, 1.0}));
  EXPECT_EQ(lookup_price(prices, "a-big-one"), (ModelPrice{2.0, 2.0}));
  // Equally long matches: the smaller key wins, whatever the table's order.
  EXPECT_EQ(lookup_price(prices, "abc"), (ModelPrice{3.0, 3.0}));
}

TEST(PriceTable, AnEmptyKeyPricesEveryModelNoLongerKeyMatches) {
  const PriceTable prices = {{"", {1.0, 2.0}}, {"gpt-4o", {2.5, 10.0}}};
  EXPECT_EQ(lookup_price(prices, "anything"), (ModelPrice{1.0, 2.0}));
  EXPECT_EQ(lookup_price(prices, "gpt-4o-2024"), (ModelPrice{2.5, 10.0}));
}

TEST(CostTracker, PricesEachEndEventPerMillionTokens) {
  CostTracker tracker(default_prices());
  feed(tracker, {end_event("gpt-4o", 2000, 1000)});
  // 2000 prompt tokens at 2.5 per million cost 0.005, and 1000 completion tokens at 10 per million
  // cost 0.01.
  EXPECT_EQ(tracker.usd(), 0.015);
  const CostSnapshot snapshot = tracker.snapshot();
  EXPECT_EQ(snapshot.total, (CostTotals{1, 2000, 1000, 0.015}));
  EXPECT_EQ(snapshot.per_model.at("gpt-4o"), (CostTotals{1, 2000, 1000, 0.015}));
}

TEST(CostTracker, AnUnpricedModelIsCountedAtNoCost) {
  CostTracker tracker(default_prices());
  feed(tracker, {end_event("my-local-model", 10, 20)});
  const CostSnapshot snapshot = tracker.snapshot();
  // The call and its tokens are still counted, so the token totals cover models without a price
  // too.
  EXPECT_EQ(snapshot.total, (CostTotals{1, 10, 20, 0.0}));
  EXPECT_EQ(snapshot.per_model.at("my-local-model"), (CostTotals{1, 10, 20, 0.0}));
}

TEST(CostTracker, OnlyEndEventsWithUsageCount) {
  CostTracker tracker(default_prices());
  ChatModelEvent start{.model = "gpt-4o", .phase = CallbackPhase::kStart, .error = {}, .usage = {}};
  ChatModelEvent error{.model = "gpt-4o", .phase = CallbackPhase::kError, .error = "request timed out", .usage = {}};
  // An end event alone is not enough: without usage it does not even raise the call count.
  ChatModelEvent bare_end{.model = "gpt-4o", .phase = CallbackPhase::kEnd, .error = {}, .usage = {}};
  feed(tracker, {start, error, bare_end});
  const CostSnapshot snapshot = tracker.snapshot();
  EXPECT_EQ(snapshot.total, CostTotals{});
  EXPECT_TRUE(snapshot.per_model.empty());
}

TEST(CostTracker, ModelsAreKeptByTheirReportedNames) {
  CostTracker tracker(default_prices());
  // The dated name is priced through the key "gpt-4o" it contains, giving 2.5 for a million prompt
  // tokens, but it keeps an entry of its own. The second event adds 10.0 for a million completion
  // tokens, so the total is 12.5.
  feed(tracker, {end_event("gpt-4o-2024-11-20", 1'000'000, 0), end_event("gpt-4o", 0, 1'000'000)});
  const CostSnapshot snapshot = tracker.snapshot();
  EXPECT_EQ(snapshot.per_model.at("gpt-4o-2024-11-20"), (CostTotals{1, 1'000'000, 0, 2.5}));
  EXPECT_EQ(snapshot.per_model.at("gpt-4o"), (CostTotals{1, 0, 1'000'000, 10.0}));
  EXPECT_EQ(snapshot.total, (CostTotals{2, 1'000'000, 1'000'000, 12.5}));
}

TEST(CostTracker, ResetZeroesTheTotalsAndKeepsThePrices) {
  CostTracker tracker(default_prices());
  feed(tracker, {end_event("gpt-4o", 5, 5)});
  tracker.reset();
  EXPECT_EQ(tracker.snapshot().total, CostTotals{});
  EXPECT_TRUE(tracker.snapshot().per_model.empty());
  EXPECT_EQ(tracker.prices().size(), 47u);
  // The same feed as in the pricing test gives the same 0.015, so nothing of the earlier call is
  // left over.
  feed(tracker, {end_event("gpt-4o", 2000, 1000)});
  EXPECT_EQ(tracker.usd(), 0.015);
}

TEST(CostTracker, TheTotalIsTheSumOfTheCostsRoundedOnce) {
  // Each call costs the double nearest 0.1; a running double sum of 1000 of
  // them drifts to 99.9999999999986, the exact sum rounds to 100.
  CostTracker tracker(PriceTable{{"m", {0.1, 0.0}}});
  for (int call = 0; call < 1000; ++call) feed(tracker, {end_event("m", 1'000'000, 0)});
  EXPECT_EQ(tracker.usd(), 100.0);
  EXPECT_EQ(tracker.snapshot().per_model.at("m").usd, 100.0);
}

TEST(CostTracker, NonFinitePricesFollowFloatingPointRules) {
  CostTracker tracker(PriceTable{{"inf", {std::numeric_limits<double>::infinity(), 0.0}}, {"m", {1.0, 0.0}}});
  // One token at an infinite price makes the total infinite, while "m" keeps its finite sum
  // because each model is added up separately.
  feed(tracker, {end_event("m", 1'000'000, 0), end_event("inf", 1, 0)});
  EXPECT_EQ(tracker.usd(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(tracker.snapshot().per_model.at("m").usd, 1.0);
}

// Answers at once with the same usage every time.
class FixedUsageModel final : public core::ChatModel {
 public:
  std::string_view name() const override { return "m"; }

 private:
  core::ChatResponse do_invoke(std::vector<core::Message>, const core::ChatOptions&) override {
    core::ChatResponse response = tarnwick::testing::text_reply("ok", "m");
    response.usage = core::Usage{.prompt = 1000, .completion = 7, .total = 1007};
    return response;
  }
  std::unique_ptr<core::ChatEventStream> do_stream(std::vector<core::Message>, const core::ChatOptions&) override {
    // The test below uses only invoke, so streaming fails loudly instead of returning something
    // unpriced.
    throw core::Error::other("no streams here");
  }
};

// A subscriber that takes its time over every batch, so the calls run far
// ahead of the deliveries.
class SlowSubscriber final : public CallbackSubscriber {
 public:
  void on_events(std::span<const CallbackEvent>) override { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }
};

TEST(CostTracker, ManyConcurrentCallsOverSeveralBusesAddUpExactly) {
  auto tracker = std::make_shared<CostTracker>(PriceTable{{"m", {0.1, 0.3}}});
  constexpr int kModels = 4, kCallsPerThread = 2000;
  std::vector<std::shared_ptr<core::ChatModel>> models;
  std::vector<runtime::JoinHandle<void>> drains;
  for (int model_idx = 0; model_idx < kModels; ++model_idx) {
    auto inner = std::make_shared<FixedUsageModel>();
    CallbackBus bus;
    // The delay lets events pile up in the channel, so much of the counting happens after the
    // callers are done.
    bus.subscribe(std::make_shared<SlowSubscriber>());
    bus.subscribe(tracker);
    auto [events, drain] = bus.start();
    // The sender moves into the model, so the model's lifetime now decides when the drain can end.
    // The bus object itself goes away at the end of each loop pass, and delivery carries on
    // without it.
    models.push_back(std::make_shared<InstrumentedChatModel>(inner, std::move(events)));
    drains.push_back(std::move(drain));
  }
  {
    std::vector<std::thread> callers;
    for (int model_idx = 0; model_idx < kModels; ++model_idx) {
      for (int copy = 0; copy < 2; ++copy) {
        // Each thread holds its own handle to the model; these are released by the time the
        // threads have been joined.
        callers.emplace_back([model = models[model_idx]] {
          for (int call = 0; call < kCallsPerThread; ++call) {
            static_cast<void>(model->invoke({core::Message::from_text(core::Role::kUser, "x")}, {}));
          }
        });
      }
    }
    for (std::thread& caller : callers) caller.join();
  }
  // Drops the last handles to the models and with them the senders. Waiting on the drains before
  // this would block, and reading the tracker before they end would miss events still in the
  // channel.
  models.clear();
  for (auto& drain : drains) drain.get();
  // 4 models with 2 threads each and 2000 calls per thread make 16000 calls.
  constexpr std::uint64_t kCalls = std::uint64_t{kModels} * 2 * kCallsPerThread;
  // Equal costs: their exact sum rounded once is one rounded product.
  const double cost = (7 / 1'000'000.0) * 0.3 + (1000 / 1'000'000.0) * 0.1;
  const CostSnapshot snapshot = tracker->snapshot();
  // That is 16,000,000 prompt and 112,000 completion tokens. The cost is compared exactly, so the
  // result must not depend on the order in which the four drains reach the tracker.
  EXPECT_EQ(snapshot.total, (CostTotals{kCalls, kCalls * 1000, kCalls * 7, static_cast<double>(kCalls) * cost}));
  // Every model reports the name "m", so a single entry holds everything.
  EXPECT_EQ(snapshot.per_model.at("m"), snapshot.total);
}

}  // namespace
}  // namespace tarnwick::observability
