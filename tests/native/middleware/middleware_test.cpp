/*
 * Runs chat calls through a chain of middlewares and checks what the model receives, what the
 * caller gets back and in which order the hooks fire. A scripted model stands at the end of the
 * chain and records each call, while journalling middlewares write to one shared, locked journal.
 * Messages and options pass forward through the before hooks to the model, and the response passes
 * back through the after hooks in reverse. Later tests call the built-in window, system prompt and
 * logging middlewares directly or stacked in a chain, including from several threads at once.
 */
#include "tarnwick/middleware/middleware.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/recorded_events.hpp"
#include "support/scripted_chat_model.hpp"
#include "tarnwick/trace/trace.hpp"

namespace tarnwick::middleware {
namespace {

using core::ChatModel;
using core::ChatOptions;
using core::ChatResponse;
using core::ChatStreamEvent;
using core::Error;
using core::Message;
using core::Role;
using core::ErrorKind;
using core::FinishReason;
using core::ToolCall;
using core::ToolSchema;
using core::Usage;

using testing::ScriptedChatModel;
using testing::text_reply;

// What happened, in order, across the hooks of a chain and the model.
class Journal {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  // Returns a copy made under the lock, so a test can compare it without holding the mutex.
  std::vector<std::string> entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

// Writes "{label} before" / "{label} after" into the journal and applies the
// optional edits.
class JournalMiddleware final : public Middleware {
 public:
  using Before = std::function<void(std::vector<Message>&, ChatOptions&)>;
  using After = std::function<void(std::span<const Message>, ChatResponse&)>;

  // The journal is kept by reference and must outlive the middleware. The tests declare it, inside
  // a Stack, before the middlewares and the chat that use it. Both edits are optional, and an
  // empty function is skipped.
  JournalMiddleware(std::string label, Journal& journal, Before before = {}, After after = {})
      : label_(std::move(label)), journal_(journal), before_(std::move(before)), after_(std::move(after)) {}

  std::string_view name() const override { return label_; }
  // The hook is const, yet it can still write to the journal because the member is a reference to
  // an object outside this one. The entry is added before the edit runs, so the journal shows the
  // hook was reached whatever the edit does.
  void before_model(std::vector<Message>& messages, ChatOptions& options) const override {
    journal_.add(label_ + " before");
    if (before_) before_(messages, options);
  }
  void after_model(std::span<const Message> sent, ChatResponse& response) const override {
    journal_.add(label_ + " after");
    if (after_) after_(sent, response);
  }

 private:
  std::string label_;
  Journal& journal_;
  Before before_;
  After after_;
};

Message text(Role role, std::string content) { return Message::from_text(role, std::move(content)); }

// Builds the assistant half of a tool exchange. The id is what ties it to a later message from
// tool_result, which carries the same id in tool_call_id.
Message assistant_calling(std::string id) {
  Message message = text(Role::kAssistant, "");
  message.tool_calls.push_back(ToolCall{id, "lookup", nlohmann::json::object()});
  return message;
}

Message tool_result(std::string id, std::string content) {
  Message message = text(Role::kTool, std::move(content));
  message.tool_call_id = std::move(id);
  return message;
}

// The texts of a list, to compare whole conversations at a glance.
std::vector<std::string> texts(std::span<const Message> messages) {
  std::vector<std::string> result;
  for (const Message& message : messages) result.push_back(message.text());
  return result;
}

// Appends in list order, which is the order the before hooks run in.
MiddlewareChain chain_of(std::initializer_list<std::shared_ptr<const Middleware>> middlewares) {
  MiddlewareChain chain;
  for (const auto& middleware : middlewares) chain.append(middleware);
  return chain;
}

// Each test makes its own Stack, so journals and recorded calls are not shared between tests.
struct Stack {
  std::shared_ptr<ScriptedChatModel> model = std::make_shared<ScriptedChatModel>("inner-model");
  Journal journal;
};

TEST(MiddlewareChat, RunsBeforeHooksInOrderAndAfterHooksInReverse) {
  Stack stack;
  stack.model->set_before_reply([&] { stack.journal.add("model"); });
  auto a = std::make_shared<JournalMiddleware>("A", stack.journal);
  auto b = std::make_shared<JournalMiddleware>("B", stack.journal);
  // The same object stands in the chain twice and runs at both positions, so a chain must not
  // treat a handle it already holds as a duplicate.
  MiddlewareChat chat(stack.model, chain_of({a, b, a}));

  EXPECT_EQ(chat.name(), "inner-model");
  chat.invoke({text(Role::kUser, "hi")}, {});
  EXPECT_EQ(stack.journal.entries(), (std::vector<std::string>{"A before", "B before", "A before", "model", "A after",
                                                               "B after", "A after"}));
}

TEST(MiddlewareChat, ChangesFlowThroughLaterHooksTheModelAndTheAfterHooks) {
  Stack stack;
  std::vector<std::vector<std::string>> seen_by_after;
  auto first = std::make_shared<JournalMiddleware>(
      "first", stack.journal,
      [](std::vector<Message>& messages, ChatOptions& options) {
        messages.push_back(text(Role::kUser, "added"));
        options.max_tokens = 7;
      },
      [&](std::span<const Message> sent, ChatResponse& response) {
        seen_by_after.push_back(texts(sent));
        // Each after hook appends its own mark to the model name, so the final string records the
        // order in which they ran.
        response.model += "+first";
      });
  auto second = std::make_shared<JournalMiddleware>(
      "second", stack.journal,
      [&](std::vector<Message>& messages, ChatOptions& options) {
        // The second hook checks what it was handed: the message and the token limit set by the
        // first hook have already been applied.
        EXPECT_EQ(texts(messages), (std::vector<std::string>{"hi", "added"}));
        EXPECT_EQ(options.max_tokens, 7u);
        options.temperature = 0.5f;
      },
      [&](std::span<const Message> sent, ChatResponse& response) {
        seen_by_after.push_back(texts(sent));
        response.model += "+second";
      });
  MiddlewareChat chat(stack.model, chain_of({first, second}));

  ChatOptions caller_options;
  caller_options.max_tokens = 1;
  // Kept to show that the hooks edit the chain's own options: the caller's limit stays 1 although
  // the model is sent 7.
  const ChatOptions caller_copy = caller_options;
  const ChatResponse reply = chat.invoke({text(Role::kUser, "hi")}, caller_options);

  EXPECT_EQ(caller_options, caller_copy);
  const auto calls = stack.model->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(texts(calls[0].messages), (std::vector<std::string>{"hi", "added"}));
  EXPECT_EQ(calls[0].options.max_tokens, 7u);
  EXPECT_EQ(calls[0].options.temperature, 0.5f);
  // The after hooks run second first; each sees the list as sent.
  EXPECT_EQ(seen_by_after, (std::vector<std::vector<std::string>>{{"hi", "added"}, {"hi", "added"}}));
  // "+second" comes before "+first" because the after hooks run from the end of the chain back to
  // its start.
  EXPECT_EQ(reply.model, "inner-model+second+first");
}

TEST(MiddlewareChat, AFailedCallReachesTheCallerWithoutAfterHooks) {
  Stack stack;
  stack.model->push_error(Error::provider("503 Service Unavailable: busy"));
  auto a = std::make_shared<JournalMiddleware>("A", stack.journal);
  MiddlewareChat chat(stack.model, chain_of({a}));
  try {
    chat.invoke({text(Role::kUser, "hi")}, {});
    // Reached only if invoke returns normally; without it, a swallowed error would let the test
    // pass.
    FAIL() << "no error";
  } catch (const Error& error) {
    EXPECT_EQ(error.kind(), ErrorKind::kProvider);
    EXPECT_EQ(std::string(error.what()), "provider error: 503 Service Unavailable: busy");
  }
  // The before hook had already run when the model threw, so its entry stays, and there is no "A
  // after" to match it. A middleware cannot count on its after hook to release something its
  // before hook took.
  EXPECT_EQ(stack.journal.entries(), (std::vector<std::string>{"A before"}));
}

TEST(MiddlewareChat, KeepsTheChainAsItWasWhenBuilt) {
  Stack stack;
  MiddlewareChain chain = chain_of({std::make_shared<JournalMiddleware>("A", stack.journal)});
  MiddlewareChat chat(stack.model, chain);
  // Appending to the caller's chain after the chat was built must not reach the chat, which holds
  // its own copy of the list.
  chain.append(std::make_shared<JournalMiddleware>("late", stack.journal));

  chat.invoke({text(Role::kUser, "hi")}, {});
  EXPECT_EQ(chat.chain().names(), (std::vector<std::string>{"A"}));
  EXPECT_EQ(chain.names(), (std::vector<std::string>{"A", "late"}));
  EXPECT_EQ(stack.journal.entries(), (std::vector<std::string>{"A before", "A after"}));
}

TEST(MiddlewareChat, AnEmptyChainIsTheInnerModel) {
  Stack stack;
  MiddlewareChat chat(stack.model, MiddlewareChain{});
  ChatOptions options;
  options.stop = std::vector<std::string>{};
  const std::vector<Message> conversation = {text(Role::kSystem, "s"), text(Role::kUser, "hi")};

  EXPECT_EQ(chat.invoke(conversation, options), text_reply("echo: hi", "inner-model"));
  auto stream = chat.stream(conversation, options);
  EXPECT_EQ(stream->next()->get_if<ChatStreamEvent::Delta>()->text, "echo: hi");
  // Compares the recorded invoke and the recorded stream call with the same input, so both paths
  // must hand over messages and options unchanged.
  for (const auto& call : {stack.model->calls().at(0), stack.model->stream_calls().at(0)}) {
    EXPECT_EQ(call.messages, conversation);
    EXPECT_EQ(call.options, options);
  }
}

TEST(MiddlewareChat, StreamsRunOnlyTheBeforeHooksAndPassTheStreamOn) {
  Stack stack;
  // The scripted error sits between two good events, to show that an error in the middle is passed
  // on in its place and does not close the stream: the Done event can still be read after it.
  stack.model->push_stream({ChatStreamEvent(ChatStreamEvent::Delta{"a"}), Error::provider("cut"),
                            ChatStreamEvent(ChatStreamEvent::Done{text_reply("a", "inner-model")})});
  auto prompt = std::make_shared<SystemPromptMiddleware>("be brief");
  auto journal = std::make_shared<JournalMiddleware>("J", stack.journal);
  MiddlewareChat chat(stack.model, chain_of({prompt, journal}));

  auto stream = chat.stream({text(Role::kUser, "hi")}, {});
  EXPECT_EQ(stream->next()->get_if<ChatStreamEvent::Delta>()->text, "a");
  // The error surfaces from next(), not from the call that opened the stream.
  EXPECT_THROW(stream->next(), Error);
  EXPECT_EQ(stream->next()->get_if<ChatStreamEvent::Done>()->response.model, "inner-model");
  // After the last scripted event, next() returns an empty result, which marks the end.
  EXPECT_FALSE(stream->next());
  EXPECT_EQ(texts(stack.model->stream_calls().at(0).messages), (std::vector<std::string>{"be brief", "hi"}));
  // Reading the stream through to Done still leaves no "J after" entry, so a middleware that acts
  // on responses sees nothing of streamed ones.
  EXPECT_EQ(stack.journal.entries(), (std::vector<std::string>{"J before"}));

  // A stream that cannot open fails the call, after the before hooks.
  stack.model->push_stream_error(Error::provider("refused"));
  // The second "J before" below comes from this failed call: the hooks run before the stream is
  // opened.
  EXPECT_THROW(chat.stream({text(Role::kUser, "hi")}, {}), Error);
  EXPECT_EQ(stack.journal.entries(), (std::vector<std::string>{"J before", "J before"}));
}

TEST(MiddlewareChat, BatchRunsTheHooksForEachConversation) {
  Stack stack;
  MiddlewareChat chat(stack.model, chain_of({std::make_shared<JournalMiddleware>("A", stack.journal)}));
  const auto replies = chat.batch({{text(Role::kUser, "one")}, {text(Role::kUser, "two")}}, {});
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1].message.text(), "echo: two");
  // The entries come in pairs rather than as two befores and then two afters, so the first
  // conversation is finished before the second one starts.
  EXPECT_EQ(stack.journal.entries(), (std::vector<std::string>{"A before", "A after", "A before", "A after"}));
}

TEST(MiddlewareChain, RefusesNullHandles) {
  MiddlewareChain chain;
  // The refusal comes before anything is stored, so the chain is still empty afterwards.
  EXPECT_THROW(chain.append(nullptr), std::invalid_argument);
  EXPECT_TRUE(chain.empty());
  EXPECT_THROW(MiddlewareChat(nullptr, chain), std::invalid_argument);
}

// ---- the built-ins ------------------------------------------------------------

std::vector<Message> windowed(std::size_t keep_last, std::vector<Message> messages) {
  // The messages are taken by value because the hook edits its list in place; callers can pass the
  // same conversation again. The options are only there to satisfy the hook's signature.
  ChatOptions options;
  MessageWindowMiddleware(keep_last).before_model(messages, options);
  return messages;
}

TEST(MessageWindowMiddleware, KeepsSystemMessagesFirstAndTheLastOthers) {
  const std::vector<Message> conversation = {
      text(Role::kSystem, "S1"), text(Role::kUser, "U1"), text(Role::kAssistant, "A1"), text(Role::kSystem, "S2"),
      text(Role::kUser, "U2"),   text(Role::kAssistant, "A2"), text(Role::kUser, "U3")};
  struct Case {
    std::size_t keep_last;
    std::vector<std::string> expected;
  };
  // The limit counts only the five messages that are not system messages: U1, A1, U2, A2 and U3.
  // With 2, A2 and U3 survive, and both system messages are kept on top of that, so four are sent.
  // System messages keep their own order and move to the front, which places S2 ahead of U1.
  const Case cases[] = {
      {2, {"S1", "S2", "A2", "U3"}},
      {0, {"S1", "S2", "U3"}},  // 0 is taken as 1
      {5, {"S1", "S2", "U1", "A1", "U2", "A2", "U3"}},
      {50, {"S1", "S2", "U1", "A1", "U2", "A2", "U3"}},  // nothing cut, systems still moved
  };
  for (const Case& c : cases) EXPECT_EQ(texts(windowed(c.keep_last, conversation)), c.expected) << c.keep_last;

  EXPECT_TRUE(windowed(3, {}).empty());
  // With system messages alone there is nothing to window, and the limit of 1 does not remove
  // them.
  EXPECT_EQ(texts(windowed(1, {text(Role::kSystem, "S")})), (std::vector<std::string>{"S"}));
  EXPECT_EQ(MessageWindowMiddleware(0).keep_last(), 1u);
}

TEST(MessageWindowMiddleware, NeverSendsAToolResultWithoutItsCall) {
  const Message call = assistant_calling("c1");
  const std::vector<Message> one_result = {text(Role::kSystem, "S"), text(Role::kUser, "U1"), call,
                                           tool_result("c1", "T1")};
  // A limit of 1 would start the window at the tool result. The window steps back to the assistant
  // message that made the call, so two non-system messages are sent despite the limit, while U1 is
  // still dropped.
  EXPECT_EQ(windowed(1, one_result), (std::vector<Message>{one_result[0], call, one_result[3]}));

  // Parallel results: the window widens over every result of the call.
  Message two_calls = assistant_calling("c1");
  two_calls.tool_calls.push_back(ToolCall{"c2", "lookup", nlohmann::json::object()});
  const std::vector<Message> two_results = {text(Role::kUser, "U1"), two_calls, tool_result("c1", "T1"),
                                            tool_result("c2", "T2")};
  // With a limit of 1 the window starts at T2 and moves back over T1 to the call; with 2 it starts
  // at T1 and moves back one step. Both end up with the same three messages as a limit of 3.
  EXPECT_EQ(texts(windowed(1, two_results)), (std::vector<std::string>{"", "T1", "T2"}));
  EXPECT_EQ(texts(windowed(2, two_results)), (std::vector<std::string>{"", "T1", "T2"}));
  EXPECT_EQ(windowed(3, two_results), (std::vector<Message>{two_calls, two_results[2], two_results[3]}));

  // A window that starts after the results is not widened.
  const std::vector<Message> answered = {text(Role::kUser, "U1"), call, tool_result("c1", "T1"),
                                         text(Role::kAssistant, "A"), text(Role::kUser, "U2")};
  // The last two messages are A and U2. The first of them is not a tool result, so the window
  // stays as it is and the earlier exchange is dropped whole.
  EXPECT_EQ(texts(windowed(2, answered)), (std::vector<std::string>{"A", "U2"}));
  // A conversation that opens with a stray tool message keeps it: there is
  // nothing before it to widen to.
  EXPECT_EQ(texts(windowed(1, {tool_result("c0", "T0"), tool_result("c0", "T1")})),
            (std::vector<std::string>{"T0", "T1"}));
}

TEST(SystemPromptMiddleware, InsertsThePromptOnlyWhenNoSystemMessageExists) {
  const SystemPromptMiddleware prompt("be brief");
  ChatOptions options;
  options.max_tokens = 3;
  const ChatOptions untouched = options;

  std::vector<Message> empty;
  prompt.before_model(empty, options);
  EXPECT_EQ(empty, (std::vector<Message>{text(Role::kSystem, "be brief")}));

  std::vector<Message> plain = {text(Role::kUser, "hi")};
  prompt.before_model(plain, options);
  EXPECT_EQ(plain, (std::vector<Message>{text(Role::kSystem, "be brief"), text(Role::kUser, "hi")}));

  // The system message is last here on purpose: one anywhere in the list stops the insertion, and
  // it is not moved to the front.
  const std::vector<Message> with_late_system = {text(Role::kUser, "hi"), text(Role::kSystem, "mine")};
  std::vector<Message> kept = with_late_system;
  prompt.before_model(kept, options);
  EXPECT_EQ(kept, with_late_system);
  EXPECT_EQ(options, untouched);

  std::vector<Message> blank_prompt;
  SystemPromptMiddleware("").before_model(blank_prompt, options);
  EXPECT_EQ(blank_prompt, (std::vector<Message>{text(Role::kSystem, "")}));
}

TEST(BuiltInMiddlewares, AWindowAfterTheSystemPromptKeepsTheInsertedPrompt) {
  auto model = std::make_shared<ScriptedChatModel>("m");
  MiddlewareChat chat(model, chain_of({std::make_shared<SystemPromptMiddleware>("P"),
                                       std::make_shared<MessageWindowMiddleware>(1)}));
  chat.invoke({text(Role::kUser, "U1"), text(Role::kAssistant, "A1"), text(Role::kUser, "U2")}, {});
  // The inserted prompt is a system message by the time the window runs, so it does not use up the
  // limit of 1, which goes to U2.
  EXPECT_EQ(texts(model->calls().at(0).messages), (std::vector<std::string>{"P", "U2"}));
}

TEST(LoggingMiddleware, TracesEachCallAndChangesNothing) {
  auto model = std::make_shared<ScriptedChatModel>("m");
  ChatResponse scripted = text_reply("done", "gpt-x", FinishReason::kToolCalls);
  scripted.usage = Usage{11, 4, 15, 0, 0};
  model->push_reply(scripted);
  MiddlewareChat chat(model, chain_of({std::make_shared<LoggingMiddleware>()}));
  ChatOptions options;
  options.tools.push_back(ToolSchema{"lookup", "finds", nlohmann::json::object()});
  const std::vector<Message> conversation = {text(Role::kSystem, "s"), text(Role::kUser, "hi")};

  auto events = std::make_shared<testing::RecordedEvents>();
  // The subscriber is global state, so it is installed just before the call and removed right
  // after it. Left in place, it would go on collecting events from later calls.
  trace::TEST_replace_subscriber(events);
  const ChatResponse reply = chat.invoke(conversation, options);
  trace::TEST_replace_subscriber(nullptr);

  EXPECT_EQ(events->lines(),
            (std::vector<std::string>{
                "DEBUG tarnwick_core::middleware tarnwick.middleware.before_model count=2 tools=1",
                "INFO tarnwick_core::middleware tarnwick.middleware.after_model model=gpt-x prompt_tokens=11 "
                "completion_tokens=4 finish=ToolCalls"}));
  EXPECT_EQ(reply, scripted);
  EXPECT_EQ(model->calls().at(0).messages, conversation);
  EXPECT_EQ(model->calls().at(0).options, options);

  // Without a subscriber nothing is recorded.
  chat.invoke(conversation, options);
  EXPECT_EQ(events->lines().size(), 2u);
}

TEST(BuiltInMiddlewares, OneStackServesConcurrentCallsEachWithItsOwnConversation) {
  auto model = std::make_shared<ScriptedChatModel>("m");
  auto events = std::make_shared<testing::RecordedEvents>();
  trace::TEST_replace_subscriber(events);
  // All threads share this one chat and its middlewares, which works only if the hooks keep no
  // state of a call in their members.
  auto chat = std::make_shared<MiddlewareChat>(
      model, chain_of({std::make_shared<LoggingMiddleware>(), std::make_shared<SystemPromptMiddleware>("P"),
                       std::make_shared<MessageWindowMiddleware>(2)}));
  constexpr int kThreads = 4;
  constexpr int kCalls = 50;
  std::vector<std::thread> threads;
  for (int thread_idx = 0; thread_idx < kThreads; ++thread_idx) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, thread_idx] {
      for (int call_idx = 0; call_idx < kCalls; ++call_idx) {
        const std::string tag = std::to_string(thread_idx) + "." + std::to_string(call_idx);
        // The prompt middleware puts "P" in front, then the window of 2 drops "old", leaving "P",
        // the assistant text and the user text. The echo in the reply shows that each caller gets
        // the answer to its own question.
        const ChatResponse reply = chat->invoke(
            {text(Role::kUser, "old"), text(Role::kAssistant, "a" + tag), text(Role::kUser, "u" + tag)}, {});
        EXPECT_EQ(reply.message.text(), "echo: u" + tag);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  trace::TEST_replace_subscriber(nullptr);

  const auto calls = model->calls();
  // 4 threads with 50 calls each make 200 recorded calls, in no fixed order, so the loop below
  // checks each call by itself.
  ASSERT_EQ(calls.size(), std::size_t{kThreads * kCalls});
  for (const auto& call : calls) {
    const std::vector<std::string> sent = texts(call.messages);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], "P");
    // Dropping the first letter leaves the tag: "a3.17" and "u3.17" both become "3.17".
    EXPECT_EQ(sent[1].substr(1), sent[2].substr(1));  // the pair of one call, never mixed with another's
  }
  // Each call logs one event before the model and one after it, so 200 calls give 400 lines.
  EXPECT_EQ(events->lines().size(), std::size_t{2 * kThreads * kCalls});
}

}  // namespace
}  // namespace tarnwick::middleware
