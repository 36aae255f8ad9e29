/*
 * Checks how the agent's token stream maps the model's stream to events, and how it ends on
 * success, on a missing end marker and on errors. Each case queues model items, token_run() drains
 * the agent's stream into short strings, and the strings are compared in order, so extra, missing
 * or reordered events of the kinds it names fail the test.
 */
#include "tarnwick/agents/react_stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/scripted_chat_model.hpp"
#include "tarnwick/core/error.hpp"

namespace tarnwick::agents {
namespace {

using core::ChatStreamEvent;
using core::ChatStreamItem;
using testing::ScriptedChatModel;

// The items of a token stream of `model`, each as a short text.
std::vector<std::string> token_run(const std::shared_ptr<ScriptedChatModel>& model) {
  // The agent has no tools and a default configuration, so a run consists of one model turn.
  ReactAgent agent(model, {}, ReactAgentConfig{});
  auto stream = agent.stream_tokens({core::Message::from_text(core::Role::kUser, "hi")});
  std::vector<std::string> seen;
  while (auto item = stream->next()) {
    if (const auto* error = std::get_if<graph::GraphError>(&*item)) {
      seen.push_back(std::string("error ") + error->what());
      // Reading goes on after an error, so anything the stream yielded behind it would show up in
      // the result.
      continue;
    }
    // An item holds either an error or an event. Event kinds without a branch below leave no trace
    // in the result.
    const auto& event = std::get<AgentEvent>(*item).value;
    if (const auto* delta = std::get_if<AgentEvent::TokenDelta>(&event)) {
      seen.push_back("delta " + delta->text);
    } else if (const auto* message = std::get_if<AgentEvent::LlmMessage>(&event)) {
      seen.push_back("message " + message->message.text());
    } else if (std::holds_alternative<AgentEvent::IterationStart>(event)) {
      seen.push_back("start");
    } else if (std::holds_alternative<AgentEvent::Final>(event)) {
      seen.push_back("final");
    }
  }
  EXPECT_FALSE(stream->next().has_value());  // and so on after the end
  return seen;
}

ChatStreamItem delta(std::string text) { return ChatStreamEvent(ChatStreamEvent::Delta{std::move(text)}); }

ChatStreamItem done(std::string text) {
  return ChatStreamEvent(ChatStreamEvent::Done{testing::text_reply(std::move(text))});
}

TEST(ReactTokenStream, EndsAsTheModelsStreamEnds) {
  struct Case {
    const char* name;
    std::vector<ChatStreamItem> items;
    std::vector<std::string> expected;
  };
  // The "late" delta and the done("a") behind the error are bait: neither may appear in the
  // expected events.
  const std::vector<Case> cases = {
      {"empty deltas are dropped, items after done are never read",
       {delta("He"), delta(""), delta("llo"), done("Hello"), delta("late")},
       {"start", "delta He", "delta llo", "message Hello", "final"}},
      {"an end without done", {delta("cut")}, {"start", "delta cut", "error model stream ended without Done event"}},
      {"an error item",
       {delta("a"), ChatStreamItem(core::Error::provider("broken")), done("a")},
       {"start", "delta a", "error stream chunk: provider error: broken"}},
  };
  for (const Case& c : cases) {
    auto model = std::make_shared<ScriptedChatModel>();
    model->push_stream(c.items);
    EXPECT_EQ(token_run(model), c.expected) << c.name;
  }
  // Here the model fails on opening the stream rather than inside it. The start event still comes
  // first, and the prefix is "model stream:" instead of "stream chunk:".
  auto refusing = std::make_shared<ScriptedChatModel>();
  refusing->push_stream_error(core::Error::timeout());
  EXPECT_EQ(token_run(refusing), (std::vector<std::string>{"start", "error model stream: request timed out"}));
}

}  // namespace
}  // namespace tarnwick::agents
