/*
 * Exercises retrying on two levels. The waits of a BackoffSchedule are compared as plain numbers,
 * without sleeping, and the retrying decorators run against scripted inners that throw queued
 * errors before they answer. Transient failures, such as time-outs, rate limits and a 503, lead to
 * another attempt until the schedule has no wait left; terminal ones, such as invalid input or a
 * parse error, end the call at once. Events go to the sink installed at the time, so an
 * EventRecorder has to exist before the call it observes.
 */
#include "tarnwick/resilience/retry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "resilience_test_support.hpp"
#include "support/scripted_chat_model.hpp"
#include "support/scripted_embeddings.hpp"
#include "tarnwick/resilience/timeout.hpp"
#include "tarnwick/runtime/cancel.hpp"

namespace tarnwick::resilience {
namespace {

using std::chrono::milliseconds;
using testing::ScriptedChatModel;
using testing::ScriptedEmbeddings;

// Drains the schedule until it has no wait left, so the length of the result is the number of
// retries allowed. The cast cuts fractions off: 12.5 ms is listed as 12.
std::vector<std::int64_t> waits_ms(const RetryPolicy& policy, std::uint64_t seed = 1) {
  BackoffSchedule schedule(policy, seed);
  std::vector<std::int64_t> waits;
  while (auto wait = schedule.next_wait()) waits.push_back(std::chrono::duration_cast<milliseconds>(*wait).count());
  return waits;
}

// Jitter makes waits random, so exact values can be compared only with it off. The policy is taken
// by value, which leaves the caller's own unchanged.
RetryPolicy without_jitter(RetryPolicy policy) {
  policy.jitter = false;
  return policy;
}

// A policy whose waits are too short to slow a test down.
RetryPolicy quick(std::size_t max_times = 5) {
  // The waits start at 0.1 ms, and max_times counts retries, not attempts: the default of 5 allows
  // six calls.
  RetryPolicy policy;
  policy.max_times = max_times;
  policy.min_delay = std::chrono::microseconds(100);
  policy.max_delay = milliseconds(1);
  return policy;
}

TEST(BackoffSchedule, WaitsGrowByTheFactorFromTheMinimumThenStayAtTheCap) {
  EXPECT_EQ(waits_ms(without_jitter(RetryPolicy{})), (std::vector<std::int64_t>{200, 400, 800, 1600, 3200}));
  RetryPolicy ten = without_jitter(RetryPolicy{});
  ten.max_times = 10;
  // The eighth wait is 200 * 2^7 = 25600. The ninth would be 51200 and is cut to the cap of 30000.
  EXPECT_EQ(waits_ms(ten), (std::vector<std::int64_t>{200, 400, 800, 1600, 3200, 6400, 12800, 25600, 30000, 30000}));
  RetryPolicy above_cap = without_jitter(RetryPolicy{});
  above_cap.min_delay = milliseconds(5000);
  above_cap.max_delay = milliseconds(1000);
  above_cap.max_times = 3;
  // The first wait is the minimum as given, even above the cap. The cap applies from the second
  // on: 5000 * 2 = 10000 becomes 1000.
  EXPECT_EQ(waits_ms(above_cap), (std::vector<std::int64_t>{5000, 1000, 1000}));
  RetryPolicy flat = without_jitter(RetryPolicy{});
  flat.factor = 1.0F;
  EXPECT_EQ(waits_ms(flat), (std::vector<std::int64_t>{200, 200, 200, 200, 200}));
  RetryPolicy none = RetryPolicy{};
  // No retries means no waits at all, not even the minimum.
  none.max_times = 0;
  EXPECT_TRUE(waits_ms(none).empty());
}

TEST(BackoffSchedule, FactorsThatAreNotPositiveNumbersWaitTheMinimumOnceThenAFixedAmount) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  const struct {
    float factor;
    std::vector<std::int64_t> waits;
  } cases[] = {
      // A zero factor leaves nothing to wait for after the first wait.
      {0.0F, {200, 0, 0, 0, 0}},
      // A negative or undefined growth has no sensible wait but the cap.
      {-2.0F, {200, 30000, 30000, 30000, 30000}},
      {-0.5F, {200, 30000, 30000, 30000, 30000}},
      {kNaN, {200, 30000, 30000, 30000, 30000}},
      {-kNaN, {200, 30000, 30000, 30000, 30000}},
      {-kInfinity, {200, 30000, 30000, 30000, 30000}},
      {kInfinity, {200, 30000, 30000, 30000, 30000}},
      {0.5F, {200, 100, 50, 25, 12}},
  };
  // The last row shows that the minimum is where the waits start, not a floor: halving goes 200,
  // 100, 50, 25, 12.5.
  for (const auto& test_case : cases) {
    RetryPolicy policy = without_jitter(RetryPolicy{});
    policy.factor = test_case.factor;
    EXPECT_EQ(waits_ms(policy), test_case.waits) << test_case.factor;
  }
}

TEST(BackoffSchedule, JitterLengthensEachWaitByLessThanItselfWithoutCarryingIntoTheNext) {
  RetryPolicy policy;
  policy.max_times = 8;
  bool saw_jitter = false;
  for (std::uint64_t seed = 0; seed < 200; ++seed) {
    BackoffSchedule schedule(policy, seed);
    // Follows the waits as they would be without jitter: 200, 400, 800 and so on. If the jitter of
    // one wait fed into the next, the waits would drift out of the range from base to twice base.
    Duration base = milliseconds(200);
    while (auto wait = schedule.next_wait()) {
      EXPECT_GE(*wait, base);
      EXPECT_LT(*wait, 2 * base);
      saw_jitter = saw_jitter || *wait != base;
      base = std::min<Duration>(base * 2, policy.max_delay);
    }
  }
  // The two bounds would also hold if jitter were never added, so at least one wait must differ
  // from its base.
  EXPECT_TRUE(saw_jitter);
}

TEST(BackoffSchedule, FullJitterDrawsEachWaitFromBelowItsBound) {
  RetryPolicy policy;
  policy.max_times = 8;
  policy.full_jitter = true;
  Duration shortest = Duration::max();
  for (std::uint64_t seed = 0; seed < 200; ++seed) {
    BackoffSchedule schedule(policy, seed);
    // With full jitter the undisturbed wait is the upper bound and no longer the lower one: the
    // first wait lies anywhere from 0 to just under 200 ms.
    Duration bound = milliseconds(200);
    while (auto wait = schedule.next_wait()) {
      EXPECT_GE(*wait, Duration::zero());
      EXPECT_LT(*wait, bound);
      shortest = std::min(shortest, *wait);
      bound = std::min<Duration>(bound * 2, policy.max_delay);
    }
  }
  // The smallest bound is 200 ms, so a draw that kept to the upper nine tenths of its span would
  // never get below 20 ms.
  EXPECT_LT(shortest, milliseconds(20));  // draws spread over the whole span
}

TEST(RetryingChatModel, RetriesTransientFailuresUntilTheScheduleRunsOutAndReturnsTheLastUnchanged) {
  auto inner = std::make_shared<ScriptedChatModel>();
  // Six errors meet six attempts, the first try and five retries. The last has a text of its own,
  // to show that the caller gets the final failure and not the first.
  inner->push_errors(core::Error::provider("503 Service Unavailable: one"), 5);
  inner->push_error(core::Error::provider("503 Service Unavailable: last"));
  RetryingChatModel model(quick(), inner);
  EventRecorder recorder;
  EXPECT_EQ(error_of([&] { model.invoke(user_says("hi"), {}); }), "provider error: 503 Service Unavailable: last");
  EXPECT_EQ(inner->calls().size(), 6u);
  // One event per transient failure, the last one included.
  const std::vector<RecordedEvent> events = recorder.events();
  ASSERT_EQ(events.size(), 6u);
  for (const RecordedEvent& event : events) {
    EXPECT_EQ(event.level, EventLevel::kDebug);
    EXPECT_EQ(event.message, "retrying transient error");
  }
  EXPECT_EQ(events.back().fields, (std::vector<EventField>{text_field("error", "provider error: 503 Service Unavailable: last")}));
}

TEST(RetryingChatModel, ZeroRetriesMakesOneAttemptAndStillReportsTheTransientFailure) {
  auto inner = std::make_shared<ScriptedChatModel>();
  inner->push_error(core::Error::timeout());
  // The schedule is empty from the start, so the first failure is also the last.
  RetryingChatModel model(quick(0), inner);
  EventRecorder recorder;
  EXPECT_EQ(error_of([&] { model.invoke(user_says("hi"), {}); }), "request timed out");
  EXPECT_EQ(inner->calls().size(), 1u);
  EXPECT_EQ(recorder.messages(), std::vector<std::string>{"retrying transient error"});
}

TEST(RetryingChatModel, ATerminalFailureIsReturnedAfterOneAttemptWithAWarning) {
  auto inner = std::make_shared<ScriptedChatModel>();
  inner->push_error(core::Error::invalid_input("bad"));
  RetryingChatModel model(quick(), inner);
  EventRecorder recorder;
  EXPECT_EQ(error_of([&] { model.invoke(user_says("hi"), {}); }), "invalid input: bad");
  // The queue holds one error, so a second attempt would have succeeded; the error and the single
  // call both show that there was none.
  EXPECT_EQ(inner->calls().size(), 1u);
  const std::vector<RecordedEvent> events = recorder.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, EventLevel::kWarning);
  EXPECT_EQ(events[0].message, "terminal error \u2014 not retrying");
  EXPECT_EQ(events[0].fields, (std::vector<EventField>{text_field("error", "invalid input: bad")}));
}

TEST(RetryingChatModel, RecoversAndGivesEveryAttemptItsOwnCopyOfTheInput) {
  auto inner = std::make_shared<ScriptedChatModel>();
  // Errors and replies are used in order: two time-outs, then the text, well within the five
  // retries of quick().
  inner->push_errors(core::Error::timeout(), 2);
  inner->push_reply_text("third time");
  RetryingChatModel model(quick(), inner);
  EventRecorder recorder;
  core::ChatOptions options;
  options.temperature = 0.25F;
  options.stop = std::vector<std::string>{"END"};
  const std::vector<core::Message> messages = user_says("hello");
  EXPECT_EQ(model.invoke(messages, options).message.text(), "third time");
  const auto calls = inner->calls();
  ASSERT_EQ(calls.size(), 3u);
  // An attempt that gave its messages away would leave the later ones with nothing, so each
  // recorded call is compared with the caller's input.
  for (const auto& call : calls) {
    EXPECT_EQ(call.messages, messages);
    EXPECT_EQ(call.options, options);
  }
  EXPECT_EQ(recorder.messages(), (std::vector<std::string>{"retrying transient error", "retrying transient error"}));
}

TEST(RetryingChatModel, TheRetryAfterOfARateLimitIsNotConsulted) {
  auto inner = std::make_shared<ScriptedChatModel>();
  inner->push_error(core::Error::rate_limited(10'000));
  RetryingChatModel model(quick(), inner);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(model.invoke(user_says("x"), {}).message.text(), "echo: x");
  // The limit lies far above the waits of quick(), which are a few milliseconds at most, and below
  // the ten seconds that 10'000 would mean if it were waited out in milliseconds.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(inner->calls().size(), 2u);
}

TEST(RetryingChatModel, StreamsAreNeverRetried) {
  auto inner = std::make_shared<ScriptedChatModel>();
  inner->push_stream_error(core::Error::provider("503 Service Unavailable: x"));
  RetryingChatModel model(quick(), inner);
  EventRecorder recorder;
  // invoke would retry this 503. Through stream it reaches the caller after one attempt, without a
  // retry event.
  EXPECT_EQ(error_of([&] { model.stream(user_says("x"), {}); }), "provider error: 503 Service Unavailable: x");
  EXPECT_EQ(inner->stream_calls().size(), 1u);
  EXPECT_TRUE(recorder.events().empty());
}

TEST(RetryingChatModel, ABatchRetriesEachConversationOnItsOwn) {
  auto inner = std::make_shared<ScriptedChatModel>();
  // Both conversations draw on one queue, so this order relies on the first being finished, its
  // retry included, before the second starts.
  inner->push_error(core::Error::timeout());
  inner->push_reply_text("a");
  inner->push_error(core::Error::timeout());
  inner->push_reply_text("b");
  // One retry is allowed for each conversation. A schedule shared by the whole batch would be used
  // up by the first time-out, and the second would end the call.
  RetryingChatModel model(quick(1), inner);
  const auto replies = model.batch({user_says("1"), user_says("2")}, {});
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].message.text(), "a");
  EXPECT_EQ(replies[1].message.text(), "b");
}

TEST(RetryingChatModel, TheWaitEndsWhenTheCallerIsCancelled) {
  auto inner = std::make_shared<ScriptedChatModel>();
  inner->push_errors(core::Error::timeout(), 10);
  RetryPolicy slow;
  // The minimum is above the default cap of 30 seconds, but the first wait is never capped, so the
  // caller would sleep for at least a minute.
  slow.min_delay = std::chrono::seconds(60);
  RetryingChatModel model(slow, inner);
  EventRecorder recorder;
  runtime::CancelScope scope;
  std::thread canceller([&] {
    // The retry event comes right before the wait.
    while (recorder.events().empty()) std::this_thread::yield();
    scope.cancel();
  });
  EXPECT_EQ(error_of([&] { model.invoke(user_says("x"), {}); }), "cancelled");
  // The canceller refers to the recorder and the scope, so it has to end before they are
  // destroyed.
  canceller.join();
  // The cancellation ended the wait itself, so no second attempt was made.
  EXPECT_EQ(inner->calls().size(), 1u);
}

TEST(RetryingChatModel, NamesTheProviderThroughATimeoutDecorator) {
  auto inner = std::make_shared<ScriptedChatModel>("gpt-test");
  // Both decorators pass the name of their inner on and add no label, unlike a race, which answers
  // with a name of its own.
  RetryingChatModel model(RetryPolicy{}, std::make_shared<TimeoutChatModel>(inner, std::chrono::seconds(1)));
  EXPECT_EQ(model.name(), "gpt-test");
}

TEST(RetryingChatModel, RetriesACallThatTimedOutWithAFullDeadlineForEachAttempt) {
  auto inner = std::make_shared<ScriptedChatModel>();
  // Attempts can run on different threads, and the abandoned one may still be ending while the
  // next begins, so the counter is atomic.
  std::atomic<int> attempt{0};
  inner->gate().set_hook([&] {
    // The first attempt blocks past its deadline; the second answers at once.
    if (attempt.fetch_add(1) == 0) runtime::sleep_until(runtime::Deadline::never());
  });
  // Long enough that the answering attempt never runs out of time on a
  // loaded machine.
  RetryingChatModel model(quick(), std::make_shared<TimeoutChatModel>(inner, milliseconds(200)));
  EventRecorder recorder;
  EXPECT_EQ(model.invoke(user_says("x"), {}).message.text(), "echo: x");
  EXPECT_EQ(inner->calls().size(), 2u);
  // The abandoned attempt sees its cancellation on its own thread, maybe
  // after the retry has answered.
  EXPECT_TRUE(eventually([&] { return inner->gate().cancelled() == 1; }));
  ASSERT_EQ(recorder.events().size(), 1u);
  EXPECT_EQ(recorder.events()[0].fields, (std::vector<EventField>{text_field("error", "request timed out")}));
}

TEST(RetryingEmbeddings, QueriesReportRetriesAndTerminalFailures) {
  auto inner = std::make_shared<ScriptedEmbeddings>("emb", 3);
  // The first error is transient and leads to a retry with a debug event; the second is terminal
  // and ends the call with a warning, although the schedule has waits left.
  inner->push_error(core::Error::provider("connection reset"));
  inner->push_error(core::Error::parse("no vector"));
  RetryingEmbeddings embeddings(quick(), inner);
  EventRecorder recorder;
  EXPECT_EQ(error_of([&] { embeddings.embed_query("q"); }), "parse error: no vector");
  const std::vector<RecordedEvent> events = recorder.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "RetryingEmbeddings.embed_query retry");
  EXPECT_EQ(events[0].level, EventLevel::kDebug);
  EXPECT_EQ(events[0].fields, (std::vector<EventField>{text_field("error", "provider error: connection reset")}));
  EXPECT_EQ(events[1].message, "RetryingEmbeddings.embed_query terminal");
  EXPECT_EQ(events[1].level, EventLevel::kWarning);
  // The failed call leaves nothing behind: with the queue empty, the next query gets its vector.
  EXPECT_EQ(embeddings.embed_query("abc"), inner->vector_for("abc"));
}

TEST(RetryingEmbeddings, DocumentsAreRetriedWithTheSameTextsAndNoEvents) {
  auto inner = std::make_shared<ScriptedEmbeddings>("emb", 2);
  // Rate limits count as transient, so the documents are sent a second time.
  inner->push_error(core::Error::rate_limited(0));
  RetryingEmbeddings embeddings(quick(), inner);
  EventRecorder recorder;
  const std::vector<std::string> texts = {"a", "bb", "ccc"};
  EXPECT_EQ(embeddings.embed_documents(texts).size(), 3u);
  const auto calls = inner->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].texts, texts);
  EXPECT_EQ(calls[1].texts, texts);
  // Queries report their retries, but this method retries silently.
  EXPECT_TRUE(recorder.events().empty());
}

TEST(RetryingEmbeddings, AnswersNameAndDimensionsFromTheInnerEveryTime) {
  auto inner = std::make_shared<ScriptedEmbeddings>("first", 3);
  RetryingEmbeddings embeddings(RetryPolicy{}, inner);
  EXPECT_EQ(embeddings.name(), "first");
  // The inner changes after the decorator was built, so a name or width stored at construction
  // would be out of date below.
  inner->set_name("second");
  inner->set_dimensions(7);
  EXPECT_EQ(embeddings.name(), "second");
  EXPECT_EQ(embeddings.dimensions(), 7u);
}

}  // namespace
}  // namespace tarnwick::resilience
