#include "tarnwick/agents/react_stream.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cxxabi.h>
#include <utility>

#include "tarnwick/agents/agent_update.hpp"
#include "tarnwick/agents/react_nodes.hpp"
#include "react_stream_events.hpp"
#include "tarnwick/core/error.hpp"

namespace tarnwick::agents {

using detail::event_item;

std::optional<AgentEventItem> ReactEventStream::next() {
  while (ready_.empty()) {
    switch (phase_) {
      case Phase::kEnded:
        return std::nullopt;
      case Phase::kTurn:
        start_turn();
        break;
      case Phase::kModel:
        run_model_turn();
        break;
      case Phase::kTokens:
        read_token_stream();
        break;
      case Phase::kTools:
        collect_tool_result();
        break;
    }
  }
  AgentEventItem item = std::move(ready_.front());
  ready_.pop_front();
  return item;
}

void ReactEventStream::start_turn() {
  if (turns_ >= parts_->max_iterations) {
    ready_.push_back(event_item(AgentEvent::MaxIterationsReached{turns_, conversation_}));
    phase_ = Phase::kEnded;
    return;
  }
  ++turns_;
  ready_.push_back(event_item(AgentEvent::IterationStart{turns_}));
  phase_ = Phase::kModel;
}

void ReactEventStream::run_model_turn() {
  std::vector<core::Message> request = react_request(*parts_, conversation_);
  if (mode_ == ReactStreamMode::kWhole) {
    core::ChatResponse reply;
    try {
      reply = parts_->model->invoke(std::move(request), parts_->chat_options);
    } catch (const core::Error& error) {
      fail(fmt::format("model error: {}", error.what()));
      return;
    }
    handle_reply(std::move(reply));
    return;
  }
  try {
    tokens_ = parts_->model->stream(std::move(request), parts_->chat_options);
  } catch (const core::Error& error) {
    fail(fmt::format("model stream: {}", error.what()));
    return;
  }
  phase_ = Phase::kTokens;
}

void ReactEventStream::read_token_stream() {
  std::optional<core::ChatStreamItem> item = tokens_->next_item();
  if (!item) {
    fail("model stream ended without Done event");
    return;
  }
  if (const auto* error = std::get_if<core::Error>(&*item)) {
    fail(fmt::format("stream chunk: {}", error->what()));
    return;
  }
  auto& event = std::get<core::ChatStreamEvent>(*item);
  if (auto* delta = std::get_if<core::ChatStreamEvent::Delta>(&event.value)) {
    if (!delta->text.empty()) ready_.push_back(event_item(AgentEvent::TokenDelta{std::move(delta->text)}));
  } else if (auto* done = std::get_if<core::ChatStreamEvent::Done>(&event.value)) {
    // Later items of the model's stream are never read: closing it now
    // lets go of its response.
    tokens_.reset();
    handle_reply(std::move(done->response));
  }
  // Tool-call pieces are skipped: the calls come whole with the final response.
}

void ReactEventStream::handle_reply(core::ChatResponse reply) {
  const bool wants_tools = !reply.message.tool_calls.empty() || reply.finish_reason == core::FinishReason::kToolCalls;
  conversation_.push_back(reply.message);
  ready_.push_back(event_item(AgentEvent::LlmMessage{std::move(reply.message)}));
  // A reply that asks for tools without naming any ends the run, as it
  // ends a graph run: there is nothing to answer before the next turn.
  if (!wants_tools || conversation_.back().tool_calls.empty()) {
    ready_.push_back(event_item(AgentEvent::Final{turns_, conversation_}));
    phase_ = Phase::kEnded;
    return;
  }
  start_tool_phase(conversation_.back().tool_calls);
}

std::unique_ptr<ReactEventStream> ReactAgent::stream(std::vector<core::Message> conversation) const {
  return std::make_unique<ReactEventStream>(parts_, std::move(conversation), ReactStreamMode::kWhole);
}

std::unique_ptr<ReactEventStream> ReactAgent::stream_tokens(std::vector<core::Message> conversation) const {
  return std::make_unique<ReactEventStream>(parts_, std::move(conversation), ReactStreamMode::kTokens);
}

}  // namespace tarnwick::agents
