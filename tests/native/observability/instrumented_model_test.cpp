/*
 * Checks which events an instrumented chat model emits around calls to the model it wraps. A test
 * queues replies or errors on the scripted inner model, makes its calls through the wrapper, and
 * the events cross a callback bus to a recording subscriber. Events are collected last, because
 * collecting them destroys the wrapper so that the bus can drain.
 */
#include "tarnwick/observability/instrumented_model.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "observability/recording_subscriber.hpp"
#include "support/scripted_chat_model.hpp"

namespace tarnwick::observability {
namespace {

using tarnwick::testing::ScriptedChatModel;
using tarnwick::testing::text_reply;
using testing::RecordingSubscriber;

std::vector<core::Message> conversation(const char* text) { return {core::Message::from_text(core::Role::kUser, text)}; }

// An instrumented model over a scripted one; events() drops the model and
// waits for the drain task, so every event it emitted has been delivered.
class Instrumented {
 public:
  Instrumented() : inner_(std::make_shared<ScriptedChatModel>("gpt-4o")) {
    CallbackBus bus;
    bus.subscribe(subscriber_);
    auto [events, drain] = bus.start();
    // The model takes over the sending side, so destroying the model is what lets the drain task
    // finish.
    model_ = std::make_shared<InstrumentedChatModel>(inner_, std::move(events));
    drain_ = std::move(drain);
  }

  ScriptedChatModel& inner() { return *inner_; }
  core::ChatModel& model() { return *model_; }

  // Call this once and last: model_ is null afterwards, so model() has nothing left to refer to.
  std::vector<ChatModelEvent> events() {
    // Must come before the wait, which would not end while the model still held the sender.
    model_.reset();
    drain_.get();
    return subscriber_->events();
  }

 private:
  std::shared_ptr<ScriptedChatModel> inner_;
  std::shared_ptr<RecordingSubscriber> subscriber_ = std::make_shared<RecordingSubscriber>();
  std::shared_ptr<core::ChatModel> model_;
  runtime::JoinHandle<void> drain_;
};

std::vector<CallbackPhase> phases_of(const std::vector<ChatModelEvent>& events) {
  std::vector<CallbackPhase> phases;
  for (const ChatModelEvent& event : events) phases.push_back(event.phase);
  return phases;
}

TEST(InstrumentedChatModel, ASuccessfulCallReportsStartThenEndWithTheUsage) {
  Instrumented instrumented;
  core::ChatResponse scripted = text_reply("hi", "gpt-4o");
  // Each count is different, so a mixed-up field would show. The total is 12 + 5 and leaves the
  // cache counts out.
  scripted.usage = core::Usage{.prompt = 12, .completion = 5, .total = 17, .cache_creation = 3, .cache_read = 4};
  instrumented.inner().push_reply(scripted);
  EXPECT_EQ(instrumented.model().name(), "gpt-4o");
  const core::ChatResponse response = instrumented.model().invoke(conversation("hello"), {});
  EXPECT_EQ(response, scripted);

  const std::vector<ChatModelEvent> events = instrumented.events();
  // An ASSERT, because the lines below index into the list.
  ASSERT_EQ(phases_of(events), (std::vector{CallbackPhase::kStart, CallbackPhase::kEnd}));
  EXPECT_EQ(events[0].model, "gpt-4o");
  EXPECT_EQ(events[0].usage, std::nullopt);
  EXPECT_EQ(events[0].error, std::nullopt);
  EXPECT_EQ(events[1].usage, scripted.usage);
  EXPECT_EQ(events[1].error, std::nullopt);
  EXPECT_GT(events[0].timestamp_ms, 1'600'000'000'000u);  // a wall-clock reading, not a duration
  // Both readings may fall in the same millisecond, so equal is allowed.
  EXPECT_LE(events[0].timestamp_ms, events[1].timestamp_ms);
}

TEST(InstrumentedChatModel, AFailedCallReportsStartThenTheErrorText) {
  Instrumented instrumented;
  instrumented.inner().push_error(core::Error::timeout());
  EXPECT_THROW(instrumented.model().invoke(conversation("hello"), {}), core::Error);

  const std::vector<ChatModelEvent> events = instrumented.events();
  ASSERT_EQ(phases_of(events), (std::vector{CallbackPhase::kStart, CallbackPhase::kError}));
  EXPECT_EQ(events[1].error, "request timed out");
  EXPECT_EQ(events[1].usage, std::nullopt);
}

TEST(InstrumentedChatModel, AStreamReportsItsStartOnlyWhetherOrNotItOpens) {
  Instrumented instrumented;
  instrumented.inner().push_stream_error(core::Error::provider("send: refused"));
  EXPECT_THROW(instrumented.model().stream(conversation("a"), {}), core::Error);
  // The first call used up the queued error, so this stream opens.
  auto stream = instrumented.model().stream(conversation("b"), {});
  while (stream->next()) {
  }
  // The stream is read to its end and dropped before the events are collected, so an event sent at
  // either moment would show up in the list.
  stream.reset();
  EXPECT_EQ(phases_of(instrumented.events()), (std::vector{CallbackPhase::kStart, CallbackPhase::kStart}));
}

TEST(InstrumentedChatModel, ABatchStopsAtItsFirstFailure) {
  Instrumented instrumented;
  instrumented.inner().push_reply_text("one");
  instrumented.inner().push_error(core::Error::provider("boom"));
  instrumented.inner().push_reply_text("three");
  // "one" gives a start and an end, "boom" a start and an error. The third conversation never
  // reaches the inner model, which is why it counts 2 calls.
  EXPECT_THROW(instrumented.model().batch({conversation("1"), conversation("2"), conversation("3")}, {}), core::Error);

  const std::vector<ChatModelEvent> events = instrumented.events();
  EXPECT_EQ(phases_of(events), (std::vector{CallbackPhase::kStart, CallbackPhase::kEnd, CallbackPhase::kStart,
                                            CallbackPhase::kError}));
  EXPECT_EQ(events[3].error, "provider error: boom");
  EXPECT_EQ(instrumented.inner().calls().size(), 2u);
}

}  // namespace
}  // namespace tarnwick::observability
