/*
 * Checks a chat model wrapper that prices each reply and refuses further calls once the running
 * total reaches a cap. The total is compared before a call and raised after it, so calls already
 * under way can carry it past the cap. A stream is charged once: from the usage in its final
 * event, or by an estimate if it fails or is dropped earlier. Scripted inner models supply the
 * replies, and most prices are chosen to be exact in binary so that totals can be compared for
 * equality.
 */
#include "tarnwick/resilience/cost_cap.hpp"

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "resilience_test_support.hpp"
#include "support/trace_recorder.hpp"
#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/sleep.hpp"

namespace tarnwick::resilience {
namespace {

using core::ChatResponse;
using core::ChatStreamEvent;
using observability::PriceTable;
using tarnwick::testing::ScriptedChatModel;

ChatResponse priced_reply(std::string model, core::Usage usage) {
  ChatResponse response = tarnwick::testing::text_reply("ok", std::move(model));
  response.usage = usage;
  return response;
}

// The amounts are passed as finished text, so each caller also pins the rounding to four decimals.
std::string refusal(const char* used, const char* limit) {
  return std::string("invalid input: CostCappedChatModel: cost cap exceeded ($") + used + " used, $" + limit + " limit)";
}

TEST(CostCappedChatModel, PricesTheUsageByTheRepliesModelName) {
  // Prices are dollars per million tokens, prompt first and completion second. For 1000 and 500
  // tokens of gpt-4o that is 0.0025 + 0.005 = 0.0075; the third count, the sum of both, adds
  // nothing.
  const PriceTable prices{{"gpt-4o", {2.50, 10.00}}, {"gpt-4o-mini", {0.15, 0.60}}};
  // The dated name the provider reports is priced by the longest key it contains.
  EXPECT_DOUBLE_EQ(price_usage(prices, "gpt-4o-2024-08-06", {1000, 500, 1500, 0, 0}), 0.0075);
  // The fourth count is charged at 1.25 times the prompt price, 1000 x 2.50 / 1,000,000 x 1.25 =
  // 0.003125, on top of the prompt tokens. The fifth, on the next line, is charged at a tenth of
  // it, 0.00025.
  EXPECT_DOUBLE_EQ(price_usage(prices, "gpt-4o-2024-08-06", {1000, 500, 1500, 1000, 0}), 0.0075 + 0.003125);
  EXPECT_DOUBLE_EQ(price_usage(prices, "gpt-4o-2024-08-06", {1000, 500, 1500, 0, 1000}), 0.0075 + 0.00025);
  // Both keys occur in this name. Taking the shorter one would give 2.50 instead of 0.15.
  EXPECT_DOUBLE_EQ(price_usage(prices, "gpt-4o-mini-2024-07-18", {1'000'000, 0, 0, 0, 0}), 0.15);
  // A model that is not in the table costs nothing, so its calls never bring the total nearer to
  // the cap.
  EXPECT_EQ(price_usage(prices, "custom", {1000, 1000, 2000, 0, 0}), 0.0);

  auto inner = std::make_shared<ScriptedChatModel>("gpt-4o");
  inner->push_reply(priced_reply("gpt-4o-2024-08-06", {1000, 500, 1500, 0, 0}));
  CostCappedChatModel model(inner, 1.0, prices);
  model.invoke(user_says("q"), {});
  EXPECT_DOUBLE_EQ(model.total_usd(), 0.0075);
  EXPECT_DOUBLE_EQ(model.remaining_usd(), 1.0 - 0.0075);
}

TEST(CostCappedChatModel, ACapOfZeroOrLessRefusesEveryCallBeforeTheProvider) {
  // NaN needs its own case because every ordering comparison with it is false, so a plain test of
  // total against cap would let the call through. The refusal prints all three caps as 0.0000.
  for (double cap : {0.0, -5.0, std::numeric_limits<double>::quiet_NaN()}) {
    auto inner = std::make_shared<ScriptedChatModel>();
    CostCappedChatModel model(inner, cap, {});
    EXPECT_EQ(error_of([&] { model.invoke(user_says("q"), {}); }), refusal("0.0000", "0.0000"));
    EXPECT_EQ(error_of([&] { model.stream(user_says("q"), {}); }), refusal("0.0000", "0.0000"));
    EXPECT_TRUE(inner->calls().empty());
    EXPECT_TRUE(inner->stream_calls().empty());
    EXPECT_EQ(model.remaining_usd(), 0.0);
  }
}

TEST(CostCappedChatModel, ATotalThatReachesTheCapRefusesTheNextCallUntilReset) {
  auto inner = std::make_shared<ScriptedChatModel>("m");
  // $1 per million prompt tokens: 500,000 tokens cost exactly $0.50.
  CostCappedChatModel model(inner, 1.0, {{"m", {1.0, 0.0}}});
  for (int call = 0; call < 2; ++call) inner->push_reply(priced_reply("m", {500'000, 0, 0, 0, 0}));
  model.invoke(user_says("q"), {});
  model.invoke(user_says("q"), {});
  EXPECT_EQ(model.total_usd(), 1.0);
  // Two calls at $0.50 make the total equal to the cap, and equality is already enough to refuse.
  // Batches go through the same check.
  EXPECT_EQ(error_of([&] { model.invoke(user_says("q"), {}); }), refusal("1.0000", "1.0000"));
  EXPECT_EQ(error_of([&] { model.batch({user_says("a")}, {}); }), refusal("1.0000", "1.0000"));
  EXPECT_EQ(inner->calls().size(), 2u);
  model.reset();
  // The empty string means that no error was thrown: with the total cleared, the call reaches the
  // inner model again.
  EXPECT_EQ(error_of([&] { model.invoke(user_says("q"), {}); }), "");
}

TEST(CostCappedChatModel, FailuresPassThroughUnchargedAndEverySuccessIsReported) {
  auto inner = std::make_shared<ScriptedChatModel>("custom");
  inner->push_error(core::Error::provider("503 Service Unavailable: busy"));
  CostCappedChatModel model(inner, 1.0, {{"gpt-4o", {2.5, 10.0}}});
  // Must exist before the first call, so that a trace line from the failed call would be recorded
  // as well.
  tarnwick::testing::TraceRecorder recorder;
  EXPECT_EQ(error_of([&] { model.invoke(user_says("q"), {}); }), "provider error: 503 Service Unavailable: busy");
  inner->push_reply(priced_reply("custom", {1000, 1000, 2000, 0, 0}));
  model.invoke(user_says("q"), {});
  inner->push_reply(priced_reply("gpt-4o", {1000, 500, 1500, 0, 0}));
  model.invoke(user_says("q"), {});
  // Three calls leave two lines: the failed one reports no charge, while the unpriced success is
  // reported with a cost of 0. The second line names gpt-4o although the inner model is called
  // "custom", so the name comes from the reply.
  EXPECT_EQ(recorder.lines_of("tarnwick_resilience"),
            (std::vector<std::string>{
                "DEBUG tarnwick_resilience CostCappedChatModel charged model=custom call_usd=0 total_usd=0 cap_usd=1",
                "DEBUG tarnwick_resilience CostCappedChatModel charged model=gpt-4o call_usd=0.0075 "
                "total_usd=0.0075 cap_usd=1"}));
}

TEST(CostCappedChatModel, CallsInFlightWhenTheTotalIsBelowTheCapAllGoAhead) {
  constexpr int kCalls = 8;
  auto inner = std::make_shared<ScriptedChatModel>("m");
  std::atomic<int> arrived{0};
  // Holds every call inside the inner model until all eight have arrived. Each has then passed the
  // cap check while the total was still zero, which makes the overlap certain instead of a matter
  // of timing.
  inner->gate().set_hook([&] {
    arrived.fetch_add(1);
    // Bounds the wait: if one call were refused, the count would never reach eight and the others
    // would wait for ever.
    runtime::CancelScope bounded(runtime::Deadline::after(std::chrono::seconds(30)));
    while (arrived.load() < kCalls) runtime::sleep_for(std::chrono::milliseconds(1));
  });
  for (int call = 0; call < kCalls; ++call) inner->push_reply(priced_reply("m", {250'000, 0, 0, 0, 0}));
  // Each call costs $0.25; the cap is below the first one's price.
  CostCappedChatModel model(inner, 0.1, {{"m", {1.0, 0.0}}});
  std::vector<std::thread> threads;
  std::atomic<int> refused{0};
  for (int call = 0; call < kCalls; ++call) {
    threads.emplace_back([&] {
      if (!error_of([&] { model.invoke(user_says("q"), {}); }).empty()) refused.fetch_add(1);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(model.total_usd(), 2.0);
  // All eight charges of $0.25 were added although the first alone passed the cap of $0.10. Only a
  // call that starts afterwards is refused.
  EXPECT_EQ(error_of([&] { model.invoke(user_says("q"), {}); }), refusal("2.0000", "0.1000"));
}

// Answers every call at once with a reply of fixed usage.
class FixedUsageModel final : public core::ChatModel {
 public:
  explicit FixedUsageModel(core::Usage usage) : usage_(usage) {}
  std::string_view name() const override { return "m"; }
  std::atomic<int> calls{0};

 private:
  ChatResponse do_invoke(std::vector<core::Message>, const core::ChatOptions&) override {
    calls.fetch_add(1);
    // Gives other threads a chance to run between the cap check and the charge, where overspending
    // and lost additions would arise.
    std::this_thread::yield();
    return priced_reply("m", usage_);
  }
  std::unique_ptr<core::ChatEventStream> do_stream(std::vector<core::Message>, const core::ChatOptions&) override {
    return nullptr;
  }
  core::Usage usage_;
};

TEST(CostCappedChatModel, ManyThreadsOverspendAtMostTheCallsInFlightAndLoseNoCharge) {
  constexpr int kThreads = 16;
  constexpr double kCallUsd = 0.25;  // 250,000 prompt tokens at $1 per million: exact in binary
  constexpr double kCap = 10.0;
  auto inner = std::make_shared<FixedUsageModel>(core::Usage{250'000, 0, 0, 0, 0});
  CostCappedChatModel model(inner, kCap, {{"m", {1.0, 0.0}}});
  std::atomic<int> successes{0};
  std::atomic<int> refusals{0};
  std::vector<std::thread> threads;
  for (int thread_idx = 0; thread_idx < kThreads; ++thread_idx) {
    threads.emplace_back([&] {
      // Each thread calls until its first error. Only a cap refusal is counted, so a thread
      // stopped by any other error leaves the count below 16 and fails the test.
      for (;;) {
        try {
          model.invoke(user_says("q"), {});
          successes.fetch_add(1);
        } catch (const core::Error& error) {
          if (std::string(error.what()).find("cost cap exceeded") != std::string::npos) refusals.fetch_add(1);
          return;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(refusals.load(), kThreads);
  // Every success was charged (no addition lost) ...
  EXPECT_EQ(model.total_usd(), successes.load() * kCallUsd);
  // Refused calls must not reach the inner model, so its own count equals the number of successes.
  EXPECT_EQ(inner->calls.load(), successes.load());
  // ... the cap was reached, and passed by at most one call per thread: the
  // calls that were in flight when the total crossed it.
  EXPECT_GE(model.total_usd(), kCap);
  // The call that brings the total to $10 can leave at most 15 others already past the check,
  // which gives an upper limit of 10 + 15 x 0.25 = 13.75.
  EXPECT_LE(model.total_usd(), kCap + (kThreads - 1) * kCallUsd);
}

// A stream of `items` from a model named "custom-model", which the tests'
// table prices at $1 per prompt token and $1 per completion token; the name
// has no tokenizer, so the estimate counts one token per four bytes.
struct StreamFixture {
  // Must stay declared before the wrapper, whose initializer uses it; members are initialized in
  // order of declaration.
  std::shared_ptr<ScriptedChatModel> inner = std::make_shared<ScriptedChatModel>("custom-model");
  CostCappedChatModel model{inner, 100.0, {{"custom-model", {1'000'000.0, 1'000'000.0}}}};
};

ChatStreamEvent delta(std::string text) { return ChatStreamEvent(ChatStreamEvent::Delta{std::move(text)}); }
ChatStreamEvent done(ChatResponse response) { return ChatStreamEvent(ChatStreamEvent::Done{std::move(response)}); }

TEST(CostCappedStream, ChargesOnceFromTheFinalUsageWhenItPasses) {
  StreamFixture fixture;
  fixture.inner->push_stream({delta("he"), delta("llo"), done(priced_reply("custom-model", {3, 2, 5, 0, 0}))});
  auto stream = fixture.model.stream(user_says("abcd"), {});
  EXPECT_TRUE(stream->next()->get_if<ChatStreamEvent::Delta>());
  EXPECT_TRUE(stream->next()->get_if<ChatStreamEvent::Delta>());
  // Deltas cost nothing as they pass. The charge of 3 + 2 = 5 dollars is made by the time the
  // final event is handed over.
  EXPECT_EQ(fixture.model.total_usd(), 0.0);
  EXPECT_TRUE(stream->next()->get_if<ChatStreamEvent::Done>());
  EXPECT_EQ(fixture.model.total_usd(), 5.0);
  EXPECT_FALSE(stream->next());
  // Destroying a stream that has already been charged must not add an estimate on top.
  stream.reset();
  EXPECT_EQ(fixture.model.total_usd(), 5.0);
}

TEST(CostCappedStream, ADroppedOrUnfinishedStreamIsChargedAnEstimate) {
  // Prompt: 2 + (1 + 4) = 7 tokens for "abcd"; completion: "abcdefgh" is 2.
  {
    StreamFixture dropped;
    dropped.inner->push_stream({delta("abcd"), delta("efgh"), delta("never read"),
                                done(priced_reply("custom-model", {3, 2, 5, 0, 0}))});
    auto stream = dropped.model.stream(user_says("abcd"), {});
    stream->next();
    stream->next();
    // Destroying the stream closes the inner one and makes the charge. Only the eight bytes that
    // were read count, so 7 + 2 = 9 dollars; the unread delta and the usage in the final event
    // play no part.
    stream.reset();
    EXPECT_EQ(dropped.inner->closed_streams(), 1);
    EXPECT_EQ(dropped.model.total_usd(), 9.0);
  }
  {
    StreamFixture unfinished;
    unfinished.inner->push_stream({delta("abcdefgh"), core::Error::provider("stream chunk: connection reset")});
    auto stream = unfinished.model.stream(user_says("abcd"), {});
    stream->next();
    // The provider's error reaches the caller unchanged and ends the stream. The estimate is
    // already charged at that point, and destroying the stream afterwards adds nothing.
    EXPECT_EQ(error_of([&] { stream->next(); }), "provider error: stream chunk: connection reset");
    EXPECT_FALSE(stream->next());
    EXPECT_EQ(unfinished.model.total_usd(), 9.0);
    stream.reset();
    EXPECT_EQ(unfinished.model.total_usd(), 9.0);
  }
}

TEST(CostCappedStream, IsRefusedAtTheCapAndOutlivesItsModel) {
  auto fixture = std::make_unique<StreamFixture>();
  fixture->inner->push_stream({done(priced_reply("custom-model", {60, 40, 100, 0, 0}))});
  auto stream = fixture->model.stream(user_says("q"), {});
  // The total is held by shared pointer and can still be read once the model is gone. The stream
  // must likewise keep alive what it needs, since the model is destroyed before the first event is
  // read.
  std::shared_ptr<CostTotal> total = fixture->model.total();
  auto inner = fixture->inner;
  fixture.reset();
  EXPECT_TRUE(stream->next()->get_if<ChatStreamEvent::Done>());
  EXPECT_EQ(total->read(), 100.0);

  CostCappedChatModel capped(inner, 100.0, {});
  // The new wrapper starts from a total of its own, and adding to it directly brings it to the cap
  // without any call.
  capped.total()->add(100.0);
  EXPECT_EQ(error_of([&] { capped.stream(user_says("q"), {}); }), refusal("100.0000", "100.0000"));
  // The one recorded call is the stream opened at the start; the refused one never reached the
  // inner model.
  EXPECT_EQ(inner->stream_calls().size(), 1u);
}

}  // namespace
}  // namespace tarnwick::resilience
