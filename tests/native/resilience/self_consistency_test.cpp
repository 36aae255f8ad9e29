/*
 * Tests majority voting over repeated chat samples, from the smallest step to the whole model. A
 * reply's text becomes a key, equal keys are counted, and the index of the winner comes back. That
 * index then selects one response from the samples that succeeded, whose usages are summed. The
 * last tests drive the model itself through a scripted inner model whose gate can hold calls, so
 * that concurrency, overridden options, partial failure, streaming and cancellation can be seen
 * from the calls it records.
 */
#include "tarnwick/resilience/self_consistency.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "resilience_test_support.hpp"
#include "sample_vote.hpp"
#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/sleep.hpp"

namespace tarnwick::resilience {
namespace {

using core::ChatResponse;
using runtime::Outcome;
using tarnwick::testing::ScriptedChatModel;
using tarnwick::testing::text_reply;

ChatResponse reply(std::string text, core::Usage usage = {}) {
  ChatResponse response = text_reply(std::move(text));
  response.usage = usage;
  return response;
}

Outcome<ChatResponse> success(ChatResponse response) { return Outcome<ChatResponse>::success(std::move(response)); }
// Wraps the error as an exception pointer, the form in which a sample that threw reaches
// choose_sample.
Outcome<ChatResponse> failure(core::Error error) {
  return Outcome<ChatResponse>::failure(std::make_exception_ptr(std::move(error)));
}

// Keeps the order of the texts, so an expected index can be read straight off the literal list.
std::vector<ChatResponse> replies(std::initializer_list<const char*> texts) {
  std::vector<ChatResponse> result;
  for (const char* text : texts) result.push_back(reply(text));
  return result;
}

TEST(NormalizeVoteText, KeysIgnoreCaseAndWhiteSpace) {
  struct Case {
    const char* text;
    const char* key;
  };
  const std::vector<Case> cases{
      {"A  b", "a b"},
      {"a\tB", "a b"},
      {"  Paris \n", "paris"},
      {"\u00a0x\u2003\u3000y\u0085", "x y"},  // no-break, em and ideographic spaces, next line
      {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},  // final sigma: ΟΔΟΣ to οδος
      {"\u03a3A", "\u03c3a"},                                    // a sigma that ends no word stays σ
      {"\u0130", "i\u0307"},                                     // the full mapping: two code points
      {"", ""},
      {" \t ", ""},
      {"a\u200bb", "a\u200bb"},  // a zero-width space is not White_Space
  };
  for (const Case& test_case : cases) EXPECT_EQ(vote_key(test_case.text), test_case.key) << test_case.text;
}

TEST(NormalizeVoteText, TheMostCommonKeyWinsWithItsFirstResponse) {
  EXPECT_EQ(normalize_vote_text({}), std::nullopt);
  // The keys are london, paris, rome, paris, paris: paris has three votes and first stands at
  // index 1.
  EXPECT_EQ(normalize_vote_text(replies({"London", "PARIS ", "Rome", "paris", " Paris\t"})), 1u);
  EXPECT_EQ(normalize_vote_text(replies({"a", "b", "b"})), 1u);
  // A tie goes to the key seen first.
  EXPECT_EQ(normalize_vote_text(replies({"x", "y", "y", "x"})), 0u);
  // Responses without text share the empty key and vote like any other.
  EXPECT_EQ(normalize_vote_text(replies({"a", "", ""})), 1u);
}

// With the failures at 0 and 3 dropped, the voter sees Rome, paris, " Paris". It returns 1, an
// index into that shorter list, which is position 2 of the original outcomes.
TEST(ChooseSample, UsesTheSuccessesAndDropsPartialFailures) {
  std::vector<Outcome<ChatResponse>> outcomes;
  outcomes.push_back(failure(core::Error::timeout()));
  outcomes.push_back(success(reply("Rome", {1, 2, 3, 4, 5})));
  outcomes.push_back(success(reply("paris", {10, 20, 30, 40, 50})));
  outcomes.push_back(failure(core::Error::provider("503 Service Unavailable: x")));
  outcomes.push_back(success(reply(" Paris", {100, 200, 300, 400, 500})));
  std::size_t seen = 0;
  const VoteFn counting = [&](std::span<const ChatResponse> responses) {
    seen = responses.size();
    return normalize_vote_text(responses);
  };
  const ChatResponse chosen = choose_sample(std::move(outcomes), counting);
  EXPECT_EQ(seen, 3u);
  EXPECT_EQ(chosen.message.text(), "paris");
  // The usage covers every success and not just the winner: 1 + 10 + 100 = 111 in the first field,
  // and so on.
  EXPECT_EQ(chosen.usage, (core::Usage{111, 222, 333, 444, 555}));
}

TEST(ChooseSample, AllFailedReturnsTheLowestNumberedSamplesFailure) {
  std::vector<Outcome<ChatResponse>> outcomes;
  outcomes.push_back(failure(core::Error::parse("first")));
  outcomes.push_back(failure(core::Error::timeout()));
  // Both samples failed, so position decides which error surfaces: the parse error at 0, not the
  // timeout at 1.
  EXPECT_EQ(error_of([&] { choose_sample(std::move(outcomes), normalize_vote_text); }), "parse error: first");
  // With no outcomes there is no stored failure to pass on, so a general error takes its place.
  EXPECT_EQ(error_of([&] { choose_sample({}, normalize_vote_text); }),
            "other: SelfConsistencyChatModel: all samples failed");
}

TEST(ChooseSample, AVoterWithoutAUsableIndexYieldsTheFirstResponse) {
  // No vote, one past the end, and far past the end. Index 2 would be valid among the three
  // outcomes but not among the two successes, so it shows which list sets the bound.
  for (std::optional<std::size_t> vote : {std::optional<std::size_t>(), std::optional<std::size_t>(2),
                                          std::optional<std::size_t>(7)}) {
    std::vector<Outcome<ChatResponse>> outcomes;
    outcomes.push_back(failure(core::Error::timeout()));
    outcomes.push_back(success(reply("first")));
    outcomes.push_back(success(reply("second")));
    const VoteFn voter = [vote](std::span<const ChatResponse>) { return vote; };
    EXPECT_EQ(choose_sample(std::move(outcomes), voter).message.text(), "first");
  }
}

TEST(SelfConsistencyChatModel, SamplesRunAtOnceAtTheFixedTemperatureAndVote) {
  auto inner = std::make_shared<ScriptedChatModel>("m");
  // Every sample waits until all five are in flight: they must run at once.
  std::atomic<int> arrived{0};
  inner->gate().set_hook([&] {
    arrived.fetch_add(1);
    // Limits the wait below to 30 seconds. If samples ran one after another, the first would wait
    // for arrivals that could not come, and the test would hang instead of failing.
    runtime::CancelScope bounded(runtime::Deadline::after(std::chrono::seconds(30)));
    while (arrived.load() < 5) runtime::sleep_for(std::chrono::milliseconds(1));
  });
  inner->push_reply(reply("London", {1, 1, 2, 0, 0}));
  inner->push_reply(reply("PARIS ", {1, 1, 2, 0, 0}));
  inner->push_reply(reply("Rome", {1, 1, 2, 0, 0}));
  inner->push_reply(reply("paris", {1, 1, 2, 0, 0}));
  inner->push_reply(reply(" Paris\t", {1, 1, 2, 0, 0}));
  // Guards voted, which the voter fills and the test reads after invoke has returned.
  std::mutex mutex;
  std::vector<ChatResponse> voted;
  auto voter = std::make_shared<const VoteFn>([&](std::span<const ChatResponse> responses) {
    std::lock_guard lock(mutex);
    // Copies the responses, because a span does not own what it points at and the checks below run
    // after the call has ended.
    voted.assign(responses.begin(), responses.end());
    return normalize_vote_text(responses);
  });
  SelfConsistencyChatModel model(inner, 5, 0.7F, voter);
  core::ChatOptions options;
  // Differs from the model's 0.7 so that the override shows in the recorded calls, while
  // max_tokens must arrive untouched.
  options.temperature = 0.0F;
  options.max_tokens = 9;
  const ChatResponse result = model.invoke(user_says("capital of France?"), options);

  ASSERT_EQ(voted.size(), 5u);
  // Samples race for the scripted replies, so which paris spelling comes first can vary between
  // runs. The expected winner is therefore worked out from the order the voter saw.
  EXPECT_EQ(result.message, voted[*normalize_vote_text(voted)].message);
  EXPECT_EQ(vote_key(result.message.text()), "paris");
  // Five samples of {1, 1, 2, 0, 0} each, losers included.
  EXPECT_EQ(result.usage, (core::Usage{5, 5, 10, 0, 0}));
  ASSERT_EQ(inner->calls().size(), 5u);
  for (const auto& call : inner->calls()) {
    EXPECT_EQ(call.options.temperature, 0.7F);
    EXPECT_EQ(call.options.max_tokens, 9u);
    EXPECT_EQ(call.messages, user_says("capital of France?"));
  }
  EXPECT_EQ(model.name(), "m");
}

TEST(SelfConsistencyChatModel, OneSampleStillVotesAndSomeFailuresStayHidden) {
  auto inner = std::make_shared<ScriptedChatModel>();
  std::atomic<int> votes{0};
  auto voter = std::make_shared<const VoteFn>([&](std::span<const ChatResponse> responses) {
    votes.fetch_add(1);
    // Votes for the last response, which is index 0 when there is just one.
    return std::optional<std::size_t>(responses.size() - 1);
  });
  // A sample count of 0 still makes one call, and its lone response still goes through the voter.
  EXPECT_EQ(SelfConsistencyChatModel(inner, 0, 0.5F, voter).invoke(user_says("q"), {}).message.text(), "echo: q");
  EXPECT_EQ(inner->calls().size(), 1u);
  EXPECT_EQ(votes.load(), 1);

  // Two of the five samples time out. The other three are enough for an answer, and the caller
  // sees no error.
  inner->push_errors(core::Error::timeout(), 2);
  const ChatResponse result = SelfConsistencyChatModel(inner, 5, 0.5F, voter).invoke(user_says("q"), {});
  EXPECT_EQ(result.message.text(), "echo: q");
  // One call from before plus five now: failed samples are not tried again.
  EXPECT_EQ(inner->calls().size(), 6u);

  // As many errors as samples, so nothing is left to vote on and the timeout reaches the caller.
  inner->push_errors(core::Error::timeout(), 3);
  EXPECT_EQ(error_of([&] { SelfConsistencyChatModel(inner, 3, 0.5F, voter).invoke(user_says("q"), {}); }),
            "request timed out");
}

// A stream is passed on as a single call without sampling or voting, so the caller's temperature
// of 0 stays in place.
TEST(SelfConsistencyChatModel, StreamsOnceWithTheCallersOptions) {
  auto inner = std::make_shared<ScriptedChatModel>();
  SelfConsistencyChatModel model(inner, 5);
  core::ChatOptions options;
  options.temperature = 0.0F;
  model.stream(user_says("q"), options);
  ASSERT_EQ(inner->stream_calls().size(), 1u);
  EXPECT_EQ(inner->stream_calls()[0].options.temperature, 0.0F);
  EXPECT_TRUE(inner->calls().empty());
}

TEST(SelfConsistencyChatModel, ACancelledCallerStopsEverySample) {
  auto inner = std::make_shared<ScriptedChatModel>();
  inner->gate().block_until_cancelled();
  SelfConsistencyChatModel model(inner, 4);
  // The deadline belongs to the caller's scope, not to the model, and has to reach all four
  // blocked samples.
  runtime::CancelScope scope(runtime::Deadline::after(std::chrono::milliseconds(50)));
  EXPECT_EQ(error_of([&] { model.invoke(user_says("q"), {}); }), "request timed out");
  // Read at once, without polling: invoke must not return until each sample has ended.
  EXPECT_EQ(inner->in_flight(), 0);
  EXPECT_EQ(inner->gate().cancelled(), 4);
}

}  // namespace
}  // namespace tarnwick::resilience
