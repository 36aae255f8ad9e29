/*
 * Pins the contract of a chat model as its callers see it: single invokes, batches, event streams,
 * cancellation and use from many tasks. A scripted model stands behind the tests; replies, errors
 * and stream items are pushed first, then calls are made, then its recorded calls and its count of
 * closed streams are inspected. Hooks that run before a reply or a stream item hold a call at a
 * known point, so that a deadline, another thread or a race can stop it there. The calling
 * thread's current cancel scope decides whether a call may start and how a waiting one ends.
 */
#include "tarnwick/core/model.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/scripted_chat_model.hpp"
#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/channel.hpp"
#include "tarnwick/runtime/notifier.hpp"
#include "tarnwick/runtime/runtime.hpp"
#include "tarnwick/runtime/task_set.hpp"

namespace tarnwick::core {
namespace {

using ::tarnwick::testing::ask;
using ::tarnwick::testing::ScriptedChatModel;
using ::tarnwick::testing::text_reply;

// Builds the text event that the stream tests both script and expect, so whole events can be
// compared.
ChatStreamEvent delta(std::string text) { return ChatStreamEvent(ChatStreamEvent::Delta{std::move(text)}); }

// Blocks the calling thread until its current cancel token stops it.
void wait_for_cancellation() {
  // The notifier is local, so no other thread can notify it. Waiting on its current epoch
  // therefore blocks until the wait itself is stopped by cancellation or a deadline.
  runtime::Notifier never_notified;
  never_notified.wait(never_notified.epoch());
}

TEST(FinishReason, ShowsTheVariantName) {
  EXPECT_EQ(finish_reason_name(FinishReason::kStop), "Stop");
  EXPECT_EQ(finish_reason_name(FinishReason::kLength), "Length");
  EXPECT_EQ(finish_reason_name(FinishReason::kToolCalls), "ToolCalls");
  EXPECT_EQ(finish_reason_name(FinishReason::kContentFilter), "ContentFilter");
  EXPECT_EQ(finish_reason_name(FinishReason::kOther), "Other");
}

TEST(ChatValues, DefaultsAreEmpty) {
  const ChatOptions options;
  EXPECT_FALSE(options.temperature || options.top_p || options.max_tokens || options.stop || options.seed ||
               options.response_format || options.tool_choice);
  EXPECT_TRUE(options.tools.empty());

  const Usage usage;
  // Compares with explicit zeros, so a counter without a default value would show up here.
  EXPECT_EQ(usage, (Usage{0, 0, 0, 0, 0}));

  // A tool-call piece without id or name is a valid item: its index names the
  // call it continues.
  const ChatStreamEvent piece(ChatStreamEvent::ToolCallDelta{2, std::nullopt, std::nullopt, "\"x\"}"});
  const auto* tool_call_delta = piece.get_if<ChatStreamEvent::ToolCallDelta>();
  // ASSERT rather than EXPECT, because the next line dereferences the pointer.
  ASSERT_NE(tool_call_delta, nullptr);
  EXPECT_EQ(tool_call_delta->index, 2u);
  EXPECT_EQ(piece.get_if<ChatStreamEvent::Delta>(), nullptr);
}

TEST(ChatValues, OptionsAreIndependentCopies) {
  ChatOptions options;
  options.tools.push_back(ToolSchema{"search", "Searches.", Json{{"type", "object"}}});
  options.response_format = BoxedJson(Json{{"type", "json_object"}});
  // Parameters and response format sit in boxes that are reached by dereferencing. If a copy
  // shared its boxes, the two edits below would also change the original, which is what the
  // comparisons after them rule out.
  ChatOptions copy = options;
  (*copy.tools[0].parameters)["type"] = "array";
  (**copy.response_format)["type"] = "text";
  EXPECT_EQ(*options.tools[0].parameters, (Json{{"type", "object"}}));
  EXPECT_EQ(**options.response_format, (Json{{"type", "json_object"}}));
  EXPECT_NE(copy, options);
}

TEST(ChatModel, InvokeAnswersThroughTheImplementation) {
  auto model = std::make_shared<ScriptedChatModel>("gpt-4o");
  // The finish reason and the usage differ from the defaults, so the equality check below shows
  // that the whole response arrives and not just its text.
  ChatResponse prepared = text_reply("Hello", "gpt-4o", FinishReason::kLength);
  prepared.usage = Usage{3, 1, 4, 0, 2};
  model->push_reply(prepared);
  ChatOptions options;
  options.temperature = 0.5f;

  EXPECT_EQ(model->name(), "gpt-4o");
  EXPECT_EQ(model->invoke(ask("Hi"), options), prepared);
  // Stops the test if nothing was recorded, since the next lines index the first call.
  ASSERT_EQ(model->calls().size(), 1u);
  EXPECT_EQ(model->calls()[0].messages, ask("Hi"));
  EXPECT_EQ(model->calls()[0].options, options);
}

TEST(ChatModel, BatchOfNothingNeverInvokes) {
  auto model = std::make_shared<ScriptedChatModel>();
  EXPECT_TRUE(model->batch({}, ChatOptions{}).empty());
  EXPECT_TRUE(model->calls().empty());
}

// No reply is scripted here, so the model answers with "echo: " and the text it was asked. Each
// answer thus shows which conversation it belongs to, which is what makes the order checkable.
TEST(ChatModel, BatchAnswersInOrderWithTheSameOptions) {
  auto model = std::make_shared<ScriptedChatModel>();
  ChatOptions options;
  options.temperature = 0.25f;
  options.max_tokens = 7;

  const std::vector<ChatResponse> responses = model->batch({ask("a"), ask("b"), ask("c")}, options);

  ASSERT_EQ(responses.size(), 3u);
  EXPECT_EQ(responses[0].message.text(), "echo: a");
  EXPECT_EQ(responses[1].message.text(), "echo: b");
  EXPECT_EQ(responses[2].message.text(), "echo: c");
  const std::vector<ScriptedChatModel::Call> calls = model->calls();
  ASSERT_EQ(calls.size(), 3u);
  // The options are given once for the batch, and each of the three calls has to receive them
  // unchanged.
  for (const ScriptedChatModel::Call& call : calls) EXPECT_EQ(call.options, options);
}

TEST(ChatModel, BatchStopsAtTheFirstFailure) {
  // The script is used up in call order: "a" gets "first", "b" gets the error, and "c" would get
  // "third" if the batch went on. The reply to "a" is not returned, because the batch ends by
  // throwing.
  auto model = std::make_shared<ScriptedChatModel>();
  model->push_reply_text("first");
  model->push_error(Error::rate_limited(1500));
  model->push_reply_text("third");

  try {
    model->batch({ask("a"), ask("b"), ask("c")}, ChatOptions{});
    FAIL() << "batch succeeded";
  } catch (const Error& error) {
    // The kind is what code branches on, while the text carries the delay, so both are checked.
    EXPECT_EQ(error.kind(), ErrorKind::kRateLimited);
    EXPECT_STREQ(error.what(), "rate limited (retry after 1500ms)");
  }
  // The third conversation was never sent.
  ASSERT_EQ(model->calls().size(), 2u);
  EXPECT_EQ(model->calls()[1].messages, ask("b"));
}

TEST(ChatEventStream, YieldsEventsThenErrorsThenTheEnd) {
  auto model = std::make_shared<ScriptedChatModel>();
  const ChatResponse done = text_reply("Hello");
  // The error stands between two deltas, so the test can show that throwing it uses up one item
  // and does not end the stream.
  model->push_stream({delta("Hel"), Error::provider("decode: bad chunk"), delta("lo"),
                      ChatStreamEvent(ChatStreamEvent::Done{done})});

  std::unique_ptr<ChatEventStream> stream = model->stream(ask("Hi"), ChatOptions{});
  EXPECT_EQ(stream->next(), delta("Hel"));
  try {
    stream->next();
    FAIL() << "the error item was not thrown";
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(), "provider error: decode: bad chunk");
  }
  // The stream stays usable after an error item.
  EXPECT_EQ(stream->next(), delta("lo"));
  const std::optional<ChatStreamEvent> last = stream->next();
  // Guards the dereferences below, since an ended stream returns an empty optional.
  ASSERT_TRUE(last.has_value());
  ASSERT_NE(last->get_if<ChatStreamEvent::Done>(), nullptr);
  EXPECT_EQ(last->get_if<ChatStreamEvent::Done>()->response, done);
  EXPECT_EQ(stream->next(), std::nullopt);
  // Asking again after the end gives the end again, so a reader may call next() once too often.
  EXPECT_EQ(stream->next(), std::nullopt);
}

// Reads the same kind of script as the test above through next_item(), which returns an error as
// one alternative of the item instead of throwing it. Code that forwards items needs no try block
// this way.
TEST(ChatEventStream, NextItemHandsErrorsOverAsValues) {
  auto model = std::make_shared<ScriptedChatModel>();
  model->push_stream({Error::timeout(), delta("a")});
  std::unique_ptr<ChatEventStream> stream = model->stream(ask("Hi"), ChatOptions{});

  std::optional<ChatStreamItem> item = stream->next_item();
  ASSERT_TRUE(item.has_value());
  ASSERT_TRUE(std::holds_alternative<Error>(*item));
  EXPECT_STREQ(std::get<Error>(*item).what(), "request timed out");
  item = stream->next_item();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(std::get<ChatStreamEvent>(*item), delta("a"));
  EXPECT_EQ(stream->next_item(), std::nullopt);
}

TEST(ChatEventStream, AFailedOpenThrowsAndOpensNothing) {
  auto model = std::make_shared<ScriptedChatModel>();
  model->push_stream_error(Error::provider("HTTP 500: oops"));
  try {
    model->stream(ask("Hi"), ChatOptions{});
    FAIL() << "the stream opened";
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(), "provider error: HTTP 500: oops");
  }
  // The failure came before a stream object existed, so there was nothing to close.
  EXPECT_EQ(model->closed_streams(), 0);
}

TEST(ChatEventStream, DroppingAStreamMidwayClosesIt) {
  auto model = std::make_shared<ScriptedChatModel>();
  model->push_stream({delta("a"), delta("b"), delta("c")});
  {
    // The inner block ends the stream's life with two items still unread. The counter is 0 while
    // the stream is open and 1 after the brace, so destruction alone closes it.
    std::unique_ptr<ChatEventStream> stream = model->stream(ask("Hi"), ChatOptions{});
    EXPECT_EQ(stream->next(), delta("a"));
    EXPECT_EQ(model->closed_streams(), 0);
  }
  EXPECT_EQ(model->closed_streams(), 1);
}

// ---- Cancellation: the contracts observe the caller's current token -------

TEST(ChatModelCancellation, ACancelledCallerNeverReachesTheModel) {
  auto model = std::make_shared<ScriptedChatModel>();
  // The scope sets the current token of this thread, which the calls below pick up without being
  // passed it.
  runtime::CancelScope scope;
  scope.cancel();
  try {
    model->invoke(ask("Hi"), ChatOptions{});
    FAIL() << "invoke ran under a cancelled token";
  } catch (const Error& error) {
    EXPECT_EQ(error.kind(), ErrorKind::kCancelled);
    EXPECT_STREQ(error.what(), "cancelled");
  }
  // Streams and batches must refuse as well. The empty call lists at the end show that they did so
  // before the scripted model was reached.
  EXPECT_THROW(model->stream(ask("Hi"), ChatOptions{}), Error);
  EXPECT_THROW(model->batch({ask("a"), ask("b")}, ChatOptions{}), Error);
  EXPECT_TRUE(model->calls().empty());
  EXPECT_TRUE(model->stream_calls().empty());
}

TEST(ChatModelCancellation, ADeadlineScopeEndsAWaitingInvokeAsATimeout) {
  auto model = std::make_shared<ScriptedChatModel>();
  // With this hook the reply would never come, so the deadline is the one thing that can end the
  // call. The error must be a timeout and not "cancelled", although both stop the same wait.
  model->set_before_reply(wait_for_cancellation);
  const auto started = std::chrono::steady_clock::now();
  runtime::CancelScope deadline(runtime::Deadline::after(std::chrono::milliseconds(50)));
  try {
    model->invoke(ask("Hi"), ChatOptions{});
    FAIL() << "invoke outlived its deadline";
  } catch (const Error& error) {
    EXPECT_EQ(error.kind(), ErrorKind::kTimeout);
    EXPECT_STREQ(error.what(), "request timed out");
  }
  // Five seconds is far above the 50 ms deadline, so a slow machine passes while a call that
  // ignores the deadline does not.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(ChatModelCancellation, CancellingTheConsumerStopsABlockedNext) {
  auto model = std::make_shared<ScriptedChatModel>();
  model->set_before_stream_item([](std::size_t item_idx) {
    // Item 0 passes straight through and item 1 blocks, so the first next() succeeds and the
    // second has something to be stopped in.
    if (item_idx == 1) wait_for_cancellation();
  });
  model->push_stream({delta("a"), delta("never")});

  runtime::CancelScope scope;
  std::unique_ptr<ChatEventStream> stream = model->stream(ask("Hi"), ChatOptions{});
  EXPECT_EQ(stream->next(), delta("a"));
  // The thread gets its own copy of the token, because the scope belongs to the reading thread.
  // The 20 ms give next() time to reach its wait, though nothing enforces that order.
  std::thread canceller([token = scope.token()] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    token.cancel();
  });
  try {
    stream->next();
    FAIL() << "next() was not stopped";
  } catch (const Error& error) {
    EXPECT_EQ(error.kind(), ErrorKind::kCancelled);
  }
  // A std::thread has to be joined before it is destroyed, or the program terminates.
  canceller.join();
  // A stream stopped in the middle of next() is still closed once, when its owner lets it go.
  stream.reset();
  EXPECT_EQ(model->closed_streams(), 1);
}

TEST(ChatModelCancellation, ARaceCancelsTheLosers) {
  // The winner answers only once both losers are waiting inside their invoke,
  // so the race has to stop running calls, not only calls not yet started.
  std::atomic<int> losers_waiting{0};
  runtime::Notifier loser_arrived;
  auto winner = std::make_shared<ScriptedChatModel>("winner");
  winner->set_before_reply([&] {
    // The epoch is read before the count. If a loser arrives between the check and the wait, the
    // epoch has moved on and the wait returns instead of missing it. After the first arrival the
    // count is 1, so the loop goes round again.
    std::uint64_t epoch = loser_arrived.epoch();
    while (losers_waiting.load() < 2) {
      loser_arrived.wait(epoch);
      epoch = loser_arrived.epoch();
    }
  });
  auto loser = std::make_shared<ScriptedChatModel>("loser");
  loser->set_before_reply([&] {
    // The count goes up before the notification, so a winner woken by it finds the new value.
    losers_waiting.fetch_add(1);
    loser_arrived.notify_all();
    wait_for_cancellation();
  });
  // The same loser object enters twice. Its hook runs in two tasks at once, which brings the count
  // to the 2 that the winner waits for.
  std::vector<std::shared_ptr<ChatModel>> entrants = {loser, winner, loser};

  std::atomic<int> losers_cancelled{0};
  runtime::TaskSet<ChatResponse> racers;
  for (const std::shared_ptr<ChatModel>& entrant : entrants) {
    racers.spawn([entrant, &losers_cancelled] {
      try {
        return entrant->invoke(ask("Hi"), ChatOptions{});
      } catch (const Error& error) {
        // Counts just the cancelled ones, then rethrows so that the task itself still ends as a
        // failure.
        if (error.kind() == ErrorKind::kCancelled) losers_cancelled.fetch_add(1);
        throw;
      }
    });
  }
  // The model name in the response tells whose answer was returned.
  EXPECT_EQ(runtime::first_success(racers).model, "winner");
  // The losers' waits end: every task finishes, each loser with "cancelled".
  while (auto completed = racers.join_next()) {
    // What remains in the set are the two losers, and neither may hold a response.
    EXPECT_FALSE(completed->outcome.has_value());
  }
  EXPECT_EQ(losers_cancelled.load(), 2);
}

// ---- Concurrency: one model serves many callers at once -------------------

TEST(ChatModelConcurrency, ManyTasksShareOneModel) {
  auto model = std::make_shared<ScriptedChatModel>();
  constexpr int kTasks = 200;
  std::vector<runtime::JoinHandle<ChatResponse>> handles;
  for (int task_idx = 0; task_idx < kTasks; ++task_idx) {
    handles.push_back(runtime::spawn([model, task_idx] {
      std::shared_ptr<ChatModel> shared = model;  // callers hold the contract only
      return shared->invoke(ask(std::to_string(task_idx)), ChatOptions{});
    }));
  }
  for (int task_idx = 0; task_idx < kTasks; ++task_idx) {
    // Handles are read in spawn order while the tasks may finish in any order, so a reply given to
    // the wrong caller would show as a wrong number.
    EXPECT_EQ(handles[task_idx].get().message.text(), "echo: " + std::to_string(task_idx));
  }
  // Just the number of recorded calls is checked, since their order depends on scheduling.
  EXPECT_EQ(model->calls().size(), static_cast<std::size_t>(kTasks));
}

TEST(ChatModelConcurrency, ConcurrentBatchesStayInOrder) {
  auto model = std::make_shared<ScriptedChatModel>();
  std::vector<runtime::JoinHandle<std::vector<ChatResponse>>> handles;
  for (int batch_idx = 0; batch_idx < 16; ++batch_idx) {
    handles.push_back(runtime::spawn([model, batch_idx] {
      std::vector<std::vector<Message>> conversations;
      for (int item_idx = 0; item_idx < 10; ++item_idx) {
        // Texts such as "3/7" name both the batch and the place in it, so a reply that strays into
        // another batch is caught as well as a swapped one.
        conversations.push_back(ask(std::to_string(batch_idx) + "/" + std::to_string(item_idx)));
      }
      return model->batch(std::move(conversations), ChatOptions{});
    }));
  }
  for (int batch_idx = 0; batch_idx < 16; ++batch_idx) {
    const std::vector<ChatResponse> responses = handles[batch_idx].get();
    ASSERT_EQ(responses.size(), 10u);
    for (int item_idx = 0; item_idx < 10; ++item_idx) {
      EXPECT_EQ(responses[item_idx].message.text(),
                "echo: " + std::to_string(batch_idx) + "/" + std::to_string(item_idx));
    }
  }
}

// A producer task forwards a stream into a bounded channel, as the Python
// stream iterator's producer does; the reader leaves after one item.
TEST(ChatModelConcurrency, AForwardedStreamClosesWhenTheReaderLeaves) {
  auto model = std::make_shared<ScriptedChatModel>();
  std::vector<ChatStreamItem> items;
  for (int item_idx = 0; item_idx < 100; ++item_idx) items.emplace_back(delta(std::to_string(item_idx)));
  model->push_stream(std::move(items));

  // The channel has room for 4 items and the stream has 100, so the producer cannot run to the end
  // unless the reader keeps taking items.
  auto [sender, receiver] = runtime::channel<ChatStreamItem>(4);
  runtime::JoinHandle<int> producer = runtime::spawn([model, sender = std::move(sender)]() mutable {
    std::unique_ptr<ChatEventStream> stream = model->stream(ask("Hi"), ChatOptions{});
    int forwarded = 0;
    while (std::optional<ChatStreamItem> item = stream->next_item()) {
      // send() reports a missing reader by returning false. Leaving the loop returns from the
      // task, which destroys the stream.
      if (!sender.send(std::move(*item))) break;  // the reader is gone
      ++forwarded;
    }
    return forwarded;
  });

  std::optional<ChatStreamItem> first = receiver.recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::get<ChatStreamEvent>(*first), delta("0"));
  { auto gone = std::move(receiver); }

  // The block above moves the receiver into a local that dies at its brace, which is how the
  // reader leaves early. One item was taken and four fit in the buffer, so only about five sends
  // can succeed. The loose bound of 100 keeps the check independent of timing.
  EXPECT_LT(producer.get(), 100);
  // get() returns after the task's function has ended, so its stream is already destroyed when the
  // counter is read.
  EXPECT_EQ(model->closed_streams(), 1);
}

}  // namespace
}  // namespace tarnwick::core
