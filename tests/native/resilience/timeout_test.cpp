/*
 * Tests the wrappers that put a deadline on chat and embedding calls. Scripted inner objects are
 * made to delay, block until cancelled or ignore cancellation through their gate, and the tests
 * then compare what the caller gets with what the inner work does. Work that heeds cancellation is
 * stopped, while work that does not is left to finish after the caller has its answer. A caller's
 * own cancellation must stay distinct from a timeout, a zero timeout is a case of its own, and
 * streams are not bounded.
 */
#include "tarnwick/resilience/timeout.hpp"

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

TEST(TimeoutChatModel, StopsNativeInnerWorkWhenTheDeadlinePasses) {
  auto inner = std::make_shared<ScriptedChatModel>();
  // Far longer than the 100 ms deadline, so the call can end early only by being cancelled.
  inner->gate().set_delay(std::chrono::seconds(20));
  TimeoutChatModel model(inner, milliseconds(100));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of([&] { model.invoke(user_says("x"), {}); }), "request timed out");
  // Just a lower bound: the call must not give up early, and a slow machine cannot break the
  // check.
  EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(100));
  // The inner's own wait was cancelled, not left to run its course.
  EXPECT_TRUE(eventually([&] { return inner->gate().cancelled() == 1 && inner->in_flight() == 0; }));
}

TEST(TimeoutChatModel, AnswersAtTheDeadlineWhileWorkThatCannotBeStoppedEndsInTheBackground) {
  auto inner = std::make_shared<ScriptedChatModel>();
  Uncancellable blocking;
  // This hook does not react to cancellation; it holds the inner call until release().
  inner->gate().set_hook(blocking.hook());
  TimeoutChatModel model(inner, milliseconds(50));
  EXPECT_EQ(error_of([&] { model.invoke(user_says("x"), {}); }), "request timed out");
  EXPECT_EQ(inner->in_flight(), 1);  // still running: the caller did not wait for it
  // Has to come before the wait below, since the inner call stays in flight until the hook lets
  // go.
  blocking.release();
  EXPECT_TRUE(eventually([&] { return inner->in_flight() == 0; }));
}

TEST(TimeoutChatModel, PassesResultsAndFailuresThatComeBeforeTheDeadline) {
  auto inner = std::make_shared<ScriptedChatModel>("inner");
  // One scripted error serves the first invoke; the second finds none left and gets the default
  // echo.
  inner->push_error(core::Error::provider("400 Bad Request: no"));
  TimeoutChatModel model(inner, std::chrono::seconds(10));
  EXPECT_EQ(model.name(), "inner");
  EXPECT_EQ(error_of([&] { model.invoke(user_says("x"), {}); }), "provider error: 400 Bad Request: no");
  EXPECT_EQ(model.invoke(user_says("x"), {}).message.text(), "echo: x");
}

TEST(TimeoutChatModel, TheCallersOwnCancellationStaysACancellation) {
  auto inner = std::make_shared<ScriptedChatModel>();
  inner->gate().block_until_cancelled();
  // Long enough that the timeout cannot be what ends the call.
  TimeoutChatModel model(inner, std::chrono::seconds(60));
  runtime::CancelScope scope;
  // Waits until the inner call is in flight, so the cancellation meets running work and not a call
  // that has yet to start.
  std::thread canceller([&] {
    while (inner->in_flight() == 0) std::this_thread::yield();
    scope.cancel();
  });
  EXPECT_EQ(error_of([&] { model.invoke(user_says("x"), {}); }), "cancelled");
  // The thread uses inner and scope by reference, so it must end before they are destroyed. A
  // std::thread destroyed while still joinable would also terminate the program.
  canceller.join();
}

TEST(TimeoutChatModel, AZeroTimeoutReturnsWhatFinishesWithoutWaitingAndEndsTheRest) {
  auto chat_inner = std::make_shared<ScriptedChatModel>();
  auto embed_inner = std::make_shared<ScriptedEmbeddings>("e", 2);
  TimeoutChatModel chat(chat_inner, Duration::zero());
  TimeoutEmbeddings embeddings(embed_inner, Duration::zero());
  const std::vector<std::string> texts = {"a"};
  // The inner objects answer without waiting here, so even a zero timeout lets their results
  // through.
  EXPECT_EQ(chat.invoke(user_says("x"), {}).message.text(), "echo: x");
  EXPECT_EQ(embeddings.embed_query("x"), embed_inner->vector_for("x"));
  EXPECT_EQ(embeddings.embed_documents(texts).size(), 1u);

  chat_inner->gate().block_until_cancelled();
  embed_inner->gate().block_until_cancelled();
  EXPECT_EQ(error_of([&] { chat.invoke(user_says("x"), {}); }), "request timed out");
  EXPECT_EQ(error_of([&] { embeddings.embed_query("x"); }), "request timed out");
  EXPECT_EQ(error_of([&] { embeddings.embed_documents(texts); }), "request timed out");
  // Ended on the caller's thread at their first wait.
  EXPECT_EQ(chat_inner->gate().cancelled(), 1);
  // One for embed_query and one for embed_documents.
  EXPECT_EQ(embed_inner->gate().cancelled(), 2);
  // Checked directly, not with eventually(): a zero timeout leaves no work behind in the
  // background.
  EXPECT_EQ(chat_inner->in_flight() + embed_inner->in_flight(), 0);
}

// Both reasons to stop hold before the call begins, the cancelled scope and the spent timeout. The
// caller's cancellation is the one reported.
TEST(TimeoutChatModel, AZeroTimeoutKeepsTheCallersOwnCancellation) {
  auto inner = std::make_shared<ScriptedChatModel>();
  TimeoutChatModel model(inner, Duration::zero());
  runtime::CancelScope scope;
  scope.cancel();
  EXPECT_EQ(error_of([&] { model.invoke(user_says("x"), {}); }), "cancelled");
}

TEST(TimeoutChatModel, StreamsHaveNoDeadline) {
  auto inner = std::make_shared<ScriptedChatModel>();
  inner->push_stream({core::ChatStreamEvent(core::ChatStreamEvent::Delta{"a"}),
                      core::ChatStreamEvent(core::ChatStreamEvent::Delta{"b"}),
                      core::ChatStreamEvent(core::ChatStreamEvent::Done{testing::text_reply("ab")})});
  // Three items at 5 ms each take about 15 ms, well past the 1 ms timeout, yet all of them must
  // arrive.
  inner->set_before_stream_item([](std::size_t) { runtime::sleep_for(milliseconds(5)); });
  TimeoutChatModel model(inner, milliseconds(1));
  auto stream = model.stream(user_says("x"), {});
  int events = 0;
  while (stream->next()) ++events;
  EXPECT_EQ(events, 3);
}

TEST(TimeoutEmbeddings, BoundsBothOperationsAndAsksTheInnerForItsNameEveryTime) {
  auto inner = std::make_shared<ScriptedEmbeddings>("first", 3);
  // Long enough for the first call to answer on a slow, busy machine (under
  // ThreadSanitizer, beside other work): the later calls wait for the whole
  // deadline, so it costs the test only time.
  TimeoutEmbeddings embeddings(inner, milliseconds(1000));
  EXPECT_EQ(embeddings.embed_query("abc"), inner->vector_for("abc"));
  // Changed after the wrapper was built, so a name or dimension count stored at construction would
  // show up as "first" or 3.
  inner->set_name("second");
  inner->set_dimensions(4);
  EXPECT_EQ(embeddings.name(), "second");
  EXPECT_EQ(embeddings.dimensions(), 4u);
  // Set only after the first query has answered; from here on each call waits out its deadline.
  inner->gate().block_until_cancelled();
  const std::vector<std::string> texts = {"a", "b"};
  EXPECT_EQ(error_of([&] { embeddings.embed_query("q"); }), "request timed out");
  EXPECT_EQ(error_of([&] { embeddings.embed_documents(texts); }), "request timed out");
  // Polled, because the inner calls may notice the cancellation after the caller already has its
  // timeout.
  EXPECT_TRUE(eventually([&] { return inner->gate().cancelled() == 2; }));
}

TEST(TimeoutEmbeddings, AnswersAtTheDeadlineWhileWorkThatCannotBeStoppedEndsInTheBackground) {
  auto inner = std::make_shared<ScriptedEmbeddings>("e", 2);
  Uncancellable blocking;
  inner->gate().set_hook(blocking.hook());
  TimeoutEmbeddings embeddings(inner, milliseconds(50));
  const std::vector<std::string> texts = {"a", "b"};
  EXPECT_EQ(error_of([&] { embeddings.embed_query("q"); }), "request timed out");
  EXPECT_EQ(error_of([&] { embeddings.embed_documents(texts); }), "request timed out");
  // Both abandoned calls are still running, so the second was able to start while the first was
  // stuck. The batch of two texts counts as one call.
  EXPECT_EQ(inner->in_flight(), 2);
  blocking.release();
  EXPECT_TRUE(eventually([&] { return inner->in_flight() == 0; }));
}

}  // namespace
}  // namespace tarnwick::resilience
