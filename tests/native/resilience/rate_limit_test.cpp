/*
 * Exercises a token bucket and the chat and embedding decorators that take a token from it before
 * they call their inner. Tokens come back in real time at the requests per minute divided by 60
 * for each second, so tests that compare counts use a very slow rate or leave a small margin. The
 * tests of order and cancellation put several threads on one bucket and call wait_for_arrivals
 * between steps, so that each caller is queued before the next step begins.
 */
#include "tarnwick/resilience/rate_limit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "resilience_test_support.hpp"
#include "support/scripted_chat_model.hpp"
#include "support/scripted_embeddings.hpp"
#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/sleep.hpp"

namespace tarnwick::resilience {
namespace {

using std::chrono::milliseconds;
using testing::ScriptedChatModel;
using testing::ScriptedEmbeddings;

// Gives the count as the last acquire left it. Refills are worked out when a caller arrives, not
// when the state is read, so time that passes before this call does not change the result.
double tokens_of(TokenBucket& bucket) { return bucket.TEST_state().tokens; }

// Waits until `count` calls have reached the bucket (those inside acquire()
// and those that reached the inner model), then a little longer, so that the
// last of them has surely joined the lock's queue.
void wait_for_arrivals(RateLimitedChatModel& model, const ScriptedChatModel& inner, int count) {
  while (model.bucket().TEST_waiting() + static_cast<int>(inner.calls().size()) < count) std::this_thread::yield();
  std::this_thread::sleep_for(milliseconds(20));
}

TEST(TokenBucket, CapacityComesFromTheBurstOrTheRateAndIsAtLeastOne) {
  struct Case {
    std::uint32_t requests_per_minute;
    std::optional<std::uint32_t> burst;
    double capacity;
  };
  // A burst takes precedence over the rate (120 with a burst of 10 holds 10), and a result of 0
  // from either is raised to 1.
  for (const Case& test_case : {Case{60, std::nullopt, 60}, Case{60, 1, 1}, Case{60, 0, 1}, Case{0, std::nullopt, 1},
                                Case{120, 10, 10}}) {
    TokenBucket bucket(test_case.requests_per_minute, test_case.burst);
    EXPECT_EQ(bucket.capacity(), test_case.capacity);
    // The rate is in tokens per second: 120 a minute gives 2.
    EXPECT_EQ(bucket.rate(), test_case.requests_per_minute / 60.0);
    EXPECT_EQ(tokens_of(bucket), test_case.capacity);  // it starts full
  }
}

TEST(TokenBucket, ZeroRequestsPerMinuteMeansNoLimit) {
  TokenBucket bucket(0, 1);
  for (int call_idx = 0; call_idx < 100; ++call_idx) bucket.acquire();
  // A rate of zero would never refill the one token, so a full count after 100 calls shows that
  // none was taken.
  EXPECT_EQ(tokens_of(bucket), 1.0);
}

TEST(TokenBucket, AFullBucketLetsItsBurstThroughAtOnceAndThenMakesCallersWait) {
  // Without a burst the bucket holds 60 tokens and regains one a second, so the loop empties it
  // unless it takes a second or more.
  TokenBucket bucket(60, std::nullopt);
  for (int call_idx = 0; call_idx < 60; ++call_idx) bucket.acquire();
  EXPECT_LT(tokens_of(bucket), 1.0);
  // The 61st token is about a second away.
  runtime::CancelScope scope(runtime::Deadline::after(milliseconds(20)));
  // The deadline passes long before the token is due, so the wait ends with an exception and not
  // with a token.
  EXPECT_THROW(bucket.acquire(), runtime::Cancelled);
}

TEST(TokenBucket, AnIdleBucketFillsUpToItsCapacityOnly) {
  TokenBucket bucket(60'000, 10);
  for (int call_idx = 0; call_idx < 10; ++call_idx) bucket.acquire();
  std::this_thread::sleep_for(milliseconds(50));  // worth 50 tokens at this rate
  bucket.acquire();
  // The rate is 1000 tokens a second, so the sleep would add about 50, but the count stops at 10
  // and the last acquire takes one: 10 - 1 = 9. Without the cap it would be far higher.
  EXPECT_EQ(tokens_of(bucket), 9.0);
}

TEST(RateLimitedChatModel, WaitingCallersPassOneAtATimeInArrivalOrder) {
  auto inner = std::make_shared<ScriptedChatModel>();
  RateLimitedChatModel model(inner, 300, 1);  // a token every 200 ms
  // Takes the only token, so the callers below all have to wait.
  model.invoke(user_says("first"), {});
  std::vector<std::thread> callers;
  for (const char* text : {"second", "third", "fourth"}) {
    // The text is captured by value because the loop variable moves on while the thread may still
    // need it.
    callers.emplace_back([&model, text] { model.invoke(user_says(text), {}); });
    // The extra 1 counts the first call, which has already reached the inner.
    wait_for_arrivals(model, *inner, static_cast<int>(callers.size()) + 1);
  }
  for (std::thread& caller : callers) caller.join();
  std::vector<std::string> order;
  for (const auto& call : inner->calls()) order.push_back(call.messages.back().text());
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third", "fourth"}));
}

TEST(RateLimitedChatModel, ACallDroppedWhileSleepingForATokenTakesNone) {
  auto inner = std::make_shared<ScriptedChatModel>();
  RateLimitedChatModel model(inner, 60, 1);  // a token every second
  model.invoke(user_says("first"), {});
  // Written by the canceller and read only after both threads are joined, so it needs no lock.
  runtime::Clock::time_point cancelled_at;
  std::thread dropped([&] {
    runtime::CancelScope scope;
    std::thread canceller([&] {
      // Two arrivals are the first call, already in the inner, and this one, now waiting for its
      // token.
      wait_for_arrivals(model, *inner, 2);
      cancelled_at = runtime::Clock::now();
      scope.cancel();
    });
    EXPECT_EQ(error_of([&] { model.invoke(user_says("dropped"), {}); }), "cancelled");
    canceller.join();
  });
  dropped.join();
  EXPECT_EQ(inner->calls().size(), 1u);
  // The bucket keeps the refill the dropped call computed on arrival; had it
  // taken the token, the refill would date from its cancellation.
  const TokenBucket::TEST_State state = model.bucket().TEST_state();
  EXPECT_LT(state.last_refill, cancelled_at);
  EXPECT_LT(state.tokens, 1.0);
}

TEST(RateLimitedChatModel, ACallDroppedWhileQueuedChangesNothing) {
  auto inner = std::make_shared<ScriptedChatModel>();
  // A token comes every 100 ms. The second caller sleeps about that long, and the dropped one has
  // to queue behind it and be cancelled within that time; the two 20 ms pauses of
  // wait_for_arrivals fit in.
  RateLimitedChatModel model(inner, 600, 1);
  model.invoke(user_says("first"), {});
  std::thread sleeper([&] { model.invoke(user_says("second"), {}); });
  wait_for_arrivals(model, *inner, 2);
  {
    runtime::CancelScope scope;
    std::thread canceller([&] {
      wait_for_arrivals(model, *inner, 3);
      scope.cancel();
    });
    EXPECT_EQ(error_of([&] { model.invoke(user_says("dropped"), {}); }), "cancelled");
    canceller.join();
  }
  sleeper.join();
  std::vector<std::string> order;
  for (const auto& call : inner->calls()) order.push_back(call.messages.back().text());
  // The dropped call never reached the inner, and the sleeper ahead of it still got its token.
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
}

TEST(RateLimitedChatModel, EachConversationOfABatchAndEachStreamTakesOneToken) {
  auto inner = std::make_shared<ScriptedChatModel>("inner");
  RateLimitedChatModel model(inner, 1, 5);  // refills too slowly to matter here
  EXPECT_EQ(model.name(), "inner");
  EXPECT_EQ(model.batch({user_says("1"), user_says("2"), user_says("3")}, {}).size(), 3u);
  // Three conversations leave 5 - 3 = 2 tokens. One token a minute takes six seconds to use up the
  // margin of 0.1.
  EXPECT_GE(tokens_of(model.bucket()), 2.0);
  EXPECT_LT(tokens_of(model.bucket()), 2.1);
  auto stream = model.stream(user_says("s"), {});
  int events = 0;
  while (stream->next()) ++events;
  EXPECT_EQ(events, 2);
  // The stream cost one token although it delivered two events.
  EXPECT_LT(tokens_of(model.bucket()), 1.1);
}

TEST(RateLimitedEmbeddings, OneTokenPerCallWhateverTheNumberOfTexts) {
  auto inner = std::make_shared<ScriptedEmbeddings>("e", 2);
  // Three tokens cover exactly the three calls below; a fourth would wait about a minute.
  RateLimitedEmbeddings embeddings(inner, 1, 3);
  EXPECT_EQ(embeddings.name(), "e");
  EXPECT_EQ(embeddings.dimensions(), 2u);
  const std::vector<std::string> texts(100, "t");
  EXPECT_EQ(embeddings.embed_documents(texts).size(), 100u);
  EXPECT_EQ(embeddings.embed_query("q"), inner->vector_for("q"));
  // The 100 documents cost one token and the query another: 3 - 2 = 1.
  EXPECT_GE(tokens_of(embeddings.bucket()), 1.0);
  EXPECT_LT(tokens_of(embeddings.bucket()), 1.1);
  // A failing inner keeps its token spent.
  inner->push_error(core::Error::provider("x"));
  EXPECT_EQ(error_of([&] { embeddings.embed_query("q"); }), "provider error: x");
  EXPECT_LT(tokens_of(embeddings.bucket()), 0.1);
}

}  // namespace
}  // namespace tarnwick::resilience
