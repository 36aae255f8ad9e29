/*
 * Exercises the decorators that send one request to several inners, return the first success and
 * cancel the rest. The order in which inners finish is forced rather than left to chance: hooks on
 * their gates hold one back until others are in flight or have answered. Failures are compared as
 * text through error_of, which shows whether an error was passed on as it was or gathered into a
 * list. Losers can outlive the call that started them, so the tests poll with eventually before
 * they check that one has ended.
 */
#include "tarnwick/resilience/race.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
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

// Waits until `model` has answered a call and no call of it is in flight,
// then long enough for its task to have reported to the race.
void wait_until_answered(const ScriptedChatModel& model) {
  // A kit sleep, not a spin: the pool sees the worker wait and lets the
  // awaited model run on another, however few workers there are.
  while (model.calls().empty() || model.in_flight() != 0) runtime::sleep_for(milliseconds(1));
  // Without this pause the inner that waits could report before the one it waited for, and a
  // failure list would come out in another order.
  runtime::sleep_for(milliseconds(30));
}

// The failing inner has no delay and the other takes 50 ms, so the failure arrives first and must
// not end the race. The recorder is in place before the call, so its empty list shows that a
// failure hidden by a later success emits no event.
TEST(RaceChatModel, TheFirstSuccessWinsAndEarlierFailuresLeaveNoTrace) {
  ScriptedModels race = scripted_models({"fails", "slow"});
  race.scripted[0]->push_error(core::Error::provider("500 Internal Server Error: x"));
  race.scripted[1]->gate().set_delay(milliseconds(50));
  RaceChatModel model(race.models);
  EventRecorder recorder;
  EXPECT_EQ(model.name(), "race");
  EXPECT_EQ(model.invoke(user_says("hi"), {}).model, "slow");
  EXPECT_TRUE(recorder.events().empty());
}

TEST(RaceChatModel, EveryTaskGetsItsOwnCopyOfTheMessagesAndOptions) {
  ScriptedModels race = scripted_models({"a", "b", "c"});
  RaceChatModel model(race.models);
  // Both fields are given values of their own, so a task that was handed default options would
  // fail the comparison below.
  core::ChatOptions options;
  options.top_p = 0.5F;
  options.tools.push_back(core::ToolSchema{"search", "Searches.", core::BoxedJson(core::Json::object())});
  const std::vector<core::Message> messages = user_says("copy me");
  model.invoke(messages, options);
  for (const auto& scripted : race.scripted) {
    // A loser may have been cancelled before it started; one that ran saw the input whole.
    for (const auto& call : scripted->calls()) {
      EXPECT_EQ(call.messages, messages);
      EXPECT_EQ(call.options, options);
    }
  }
}

TEST(RaceChatModel, AWinnerCancelsTheOthersAtOnce) {
  ScriptedModels race = scripted_models({"blocks", "wins", "blocks too"});
  race.scripted[0]->gate().block_until_cancelled();
  race.scripted[2]->gate().block_until_cancelled();
  race.scripted[1]->gate().set_hook([&] {
    // Answer only once both losers are running, so both are cancelled mid-call.
    while (race.scripted[0]->in_flight() == 0 || race.scripted[2]->in_flight() == 0) std::this_thread::yield();
  });
  RaceChatModel model(race.models);
  EXPECT_EQ(model.invoke(user_says("hi"), {}).model, "wins");
  // invoke returns with the winner and does not wait for the losers to notice their cancellation,
  // so the counters are polled.
  EXPECT_TRUE(eventually([&] {
    return race.scripted[0]->gate().cancelled() == 1 && race.scripted[2]->gate().cancelled() == 1;
  }));
  for (const auto& scripted : race.scripted) EXPECT_TRUE(eventually([&] { return scripted->in_flight() == 0; }));
}

TEST(RaceChatModel, ReturnsItsWinnerWhileALoserThatCannotBeStoppedEndsInTheBackground) {
  ScriptedModels race = scripted_models({"cannot stop", "wins"});
  Uncancellable blocking;
  race.scripted[0]->gate().set_hook(blocking.hook());
  race.scripted[1]->gate().set_hook([&] {
    while (race.scripted[0]->in_flight() == 0) std::this_thread::yield();
  });
  RaceChatModel model(race.models);
  EXPECT_EQ(model.invoke(user_says("hi"), {}).model, "wins");
  // The loser is still inside its call here, which shows that invoke did not join it.
  EXPECT_EQ(race.scripted[0]->in_flight(), 1);
  // The hook checks nothing but its flag, so without the release the loser would loop forever.
  blocking.release();
  EXPECT_TRUE(eventually([&] { return race.scripted[0]->in_flight() == 0; }));
}

TEST(RaceChatModel, ACancelledCallerStopsEveryInner) {
  ScriptedModels race = scripted_models({"a", "b"});
  for (const auto& scripted : race.scripted) scripted->gate().block_until_cancelled();
  RaceChatModel model(race.models);
  runtime::CancelScope scope;
  // The scope belongs to the thread that calls invoke; this second thread only triggers it. It
  // waits for both inners to be in flight, since one cancelled before it started would never count
  // as cancelled at its gate.
  std::thread canceller([&] {
    while (race.scripted[0]->in_flight() == 0 || race.scripted[1]->in_flight() == 0) std::this_thread::yield();
    scope.cancel();
  });
  EXPECT_EQ(error_of([&] { model.invoke(user_says("x"), {}); }), "cancelled");
  // The canceller uses the scope and the scripted models by reference, so it has to end before
  // they are destroyed.
  canceller.join();
  for (const auto& scripted : race.scripted) {
    EXPECT_TRUE(eventually([&] { return scripted->gate().cancelled() == 1 && scripted->in_flight() == 0; }));
  }
}

TEST(RaceChatModel, WhenEveryInnerFailsTheFailureListsThemInArrivalOrder) {
  ScriptedModels race = scripted_models({"a", "b", "c"});
  race.scripted[0]->push_error(core::Error::provider("second"));
  race.scripted[1]->push_error(core::Error::timeout());
  race.scripted[2]->push_error(core::Error::provider("first"));
  // c fails at once, a after c, b after a.
  race.scripted[0]->gate().set_hook([&] { wait_until_answered(*race.scripted[2]); });
  race.scripted[1]->gate().set_hook([&] { wait_until_answered(*race.scripted[0]); });
  RaceChatModel model(race.models);
  // The list reads c, a, b although the inners were given as a, b, c. The time-out is one entry
  // among the others here; it comes out on its own only in a race of one.
  EXPECT_EQ(error_of([&] { model.invoke(user_says("x"), {}); }),
            "other: RaceChatModel: all 3 inners failed:\n"
            "  - provider error: first\n"
            "  - provider error: second\n"
            "  - request timed out");
}

TEST(RaceChatModel, AnInnerThatThrowsSomethingElseCountsAsAFailedTask) {
  ScriptedModels race = scripted_models({"throws", "fails later", "wins later"});
  // This is not a core::Error, so the race has no text of its own for it: it lists the exception
  // as "task join: " followed by what().
  race.scripted[0]->gate().set_hook([] { throw std::runtime_error("boom"); });
  race.scripted[1]->push_error(core::Error::parse("nope"));
  // This wait ends only because the scripted model records a call, and lowers in_flight again,
  // even when its hook throws.
  race.scripted[1]->gate().set_hook([&] { wait_until_answered(*race.scripted[0]); });
  // The chain makes the order boom, parse error, success. Two failures of different kinds arrive
  // before the winner, and neither ends the race.
  race.scripted[2]->gate().set_hook([&] { wait_until_answered(*race.scripted[1]); });
  RaceChatModel model(race.models);
  EXPECT_EQ(model.invoke(user_says("x"), {}).model, "wins later");

  ScriptedModels all_fail = scripted_models({"throws", "fails"});
  all_fail.scripted[0]->gate().set_hook([] { throw std::runtime_error("boom"); });
  all_fail.scripted[1]->push_error(core::Error::parse("nope"));
  all_fail.scripted[1]->gate().set_hook([&] { wait_until_answered(*all_fail.scripted[0]); });
  RaceChatModel failing(all_fail.models);
  EXPECT_EQ(error_of([&] { failing.invoke(user_says("x"), {}); }),
            "other: RaceChatModel: all 2 inners failed:\n  - task join: boom\n  - parse error: nope");
}

TEST(RaceChatModel, ARaceOfOneCallsItsInnerOnTheCallersThreadAndListsAnyFailureButATimeOut) {
  const std::pair<core::Error, std::string> cases[] = {
      {core::Error::timeout(), "request timed out"},
      {core::Error::provider("400 Bad Request: no"),
       "other: RaceChatModel: all 1 inners failed:\n  - provider error: 400 Bad Request: no"},
      {core::Error::rate_limited(std::nullopt),
       "other: RaceChatModel: all 1 inners failed:\n  - rate limited (retry after unknown)"},
  };
  for (const auto& [failure, text] : cases) {
    ScriptedModels race = scripted_models({"only"});
    race.scripted[0]->push_error(failure);
    std::thread::id called_on;
    // The hook runs inside the inner's call, so it sees the thread that the race chose for it.
    race.scripted[0]->gate().set_hook([&] { called_on = std::this_thread::get_id(); });
    RaceChatModel model(race.models);
    EXPECT_EQ(error_of([&] { model.invoke(user_says("x"), {}); }), text);
    // Equal ids show that no task was started for a single inner.
    EXPECT_EQ(called_on, std::this_thread::get_id());
    // The scripted failure was used up by the first call, so this one gets the echo reply; the
    // failed race leaves nothing behind that would spoil the next.
    EXPECT_EQ(model.invoke(user_says("y"), {}).message.text(), "echo: y");
  }
}

// A stream is not raced. The error of the first inner reaches the caller with its own text,
// without the list of failed inners, and the second inner is not tried as a fallback either.
TEST(RaceChatModel, StreamsComeFromTheFirstInnerAlone) {
  ScriptedModels race = scripted_models({"a", "b"});
  race.scripted[0]->push_stream_error(core::Error::provider("503 Service Unavailable: x"));
  RaceChatModel model(race.models);
  EXPECT_EQ(error_of([&] { model.stream(user_says("x"), {}); }), "provider error: 503 Service Unavailable: x");
  EXPECT_TRUE(race.scripted[1]->stream_calls().empty());
  EXPECT_TRUE(race.scripted[1]->calls().empty());
}

TEST(RaceChatModel, ABatchRacesEachConversationOnItsOwn) {
  ScriptedModels race = scripted_models({"a", "b"});
  RaceChatModel model(race.models);
  const std::vector<core::ChatResponse> replies = model.batch({user_says("1"), user_says("2")}, {});
  ASSERT_EQ(replies.size(), 2u);
  // Both inners echo their input, so the texts do not depend on which of them won. They show that
  // replies keep the order of the conversations.
  EXPECT_EQ(replies[0].message.text(), "echo: 1");
  EXPECT_EQ(replies[1].message.text(), "echo: 2");
  for (const auto& scripted : race.scripted) {
    EXPECT_TRUE(eventually([&] { return scripted->in_flight() == 0; }));
    // Two conversations give an inner at most two calls; it has fewer when it lost a race before
    // its task started.
    EXPECT_LE(scripted->calls().size(), 2u);
  }
}

TEST(RaceChatModel, RefusesAnEmptyList) {
  try {
    // The refusal comes from the constructor, so a race without inners can never reach a call.
    RaceChatModel model({});
    FAIL();
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "RaceChatModel: need at least one inner model");
  }
}

TEST(RaceEmbeddings, LabelsTheInnersAndRefusesMismatchedWidths) {
  auto first = std::make_shared<ScriptedEmbeddings>("a", 1536);
  auto second = std::make_shared<ScriptedEmbeddings>("b", 1536);
  RaceEmbeddings both({first, second});
  EXPECT_EQ(both.name(), "race(a, b)");
  EXPECT_EQ(both.dimensions(), 1536u);
  // Inner #0 sets the width that the others must match: 1024 at #1 against 1536 at #0 is refused,
  // and the message gives both positions and both widths.
  const std::vector<std::pair<std::vector<std::shared_ptr<core::Embeddings>>, std::string>> refused = {
      {{}, "RaceEmbeddings: need at least one inner provider"},
      {{first, std::make_shared<ScriptedEmbeddings>("c", 1024)},
       "RaceEmbeddings: inner #1 has dim 1024 but inner #0 has dim 1536 \u2014 race semantics + dim mismatch would "
       "silently corrupt the vector index"},
  };
  for (const auto& [inners, text] : refused) {
    try {
      RaceEmbeddings embeddings(inners);
      // ADD_FAILURE lets the loop go on to the next row, where FAIL would leave the test.
      ADD_FAILURE() << text;
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(error.what(), text);
    }
  }
}

// With a single embedder the time-out keeps its own text, as in a chat race of one, and is not
// wrapped in a list of failed inners.
TEST(RaceEmbeddings, ARaceOfOneGoesStraightToItsEmbedder) {
  auto only = std::make_shared<ScriptedEmbeddings>("solo", 3);
  only->push_error(core::Error::timeout());
  RaceEmbeddings embeddings({only});
  EXPECT_EQ(embeddings.name(), "race(solo)");
  EXPECT_EQ(error_of([&] { embeddings.embed_query("q"); }), "request timed out");
}

TEST(RaceEmbeddings, TheWinnersVectorsComeBackUncheckedAndFailuresAreListed) {
  auto fast = std::make_shared<ScriptedEmbeddings>("fast", 2, 10);
  auto slow = std::make_shared<ScriptedEmbeddings>("slow", 2, 20);
  slow->gate().block_until_cancelled();
  RaceEmbeddings embeddings({fast, slow});
  // The slow inner blocks until it is cancelled, so only the fast one can win and the expected
  // vector is known beforehand.
  EXPECT_EQ(embeddings.embed_query("abc"), fast->vector_for("abc"));
  fast->set_dimensions(5);  // the winner's width is not checked against the race's
  const std::vector<std::string> texts = {"x", "yy"};
  const std::vector<core::Embedding> vectors = embeddings.embed_documents(texts);
  ASSERT_EQ(vectors.size(), 2u);
  // The race was built when both inners had width 2, and the constructor compared them then. A
  // width that changes later shows up in the results.
  EXPECT_EQ(vectors[1].size(), 5u);
  // The gate of the slow inner is changed below, so its cancelled calls have to leave it first.
  EXPECT_TRUE(eventually([&] { return slow->in_flight() == 0; }));

  // An empty hook lifts the block. Were it still there, the slow inner would never fail and the
  // race below would not end.
  slow->gate().set_hook({});
  fast->push_error(core::Error::provider("x"));
  slow->push_error(core::Error::provider("x"));
  // Both errors carry the same text, so the expected list holds whichever inner fails first.
  EXPECT_TRUE(error_of([&] { embeddings.embed_query("q"); })
                  .starts_with("other: RaceEmbeddings.embed_query: all 2 inners failed:\n  - provider error: x\n  - "));
  // A scripted error serves one call only, so each inner needs a new one for the second method.
  fast->push_error(core::Error::provider("x"));
  slow->push_error(core::Error::provider("x"));
  EXPECT_EQ(error_of([&] { embeddings.embed_documents(texts); }),
            "other: RaceEmbeddings.embed_documents: all 2 inners failed:\n  - provider error: x\n  - provider error: x");
}

}  // namespace
}  // namespace tarnwick::resilience
