// The ReAct agent's loop as a pull stream of events: each next() runs the
// loop to its next event; between calls only the tool calls already started
// run, on helpers that the stream owns.
#include "tarnwick/agents/react_stream.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cxxabi.h>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "tarnwick/agents/agent_update.hpp"
#include "tarnwick/agents/react_nodes.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/runtime/channel.hpp"
#include "tarnwick/runtime/task_set.hpp"

namespace tarnwick::agents {

namespace {

AgentEventItem event_item(auto&& event) {
  return AgentEventItem(std::in_place_index<0>, AgentEvent{std::forward<decltype(event)>(event)});
}

// What a helper hands back for one call: the content of its tool-result message.
struct CallOutcome {
  std::size_t index = 0;  // the call's position in its reply
  std::string content;
  bool is_error = false;
  std::uint64_t duration_ms = 0;
};

// The calls of one tool phase, shared by its helpers: each takes the next
// call not yet taken, so calls start in call order, and sends its outcome as
// it finishes.
struct CallQueue {
  std::shared_ptr<const ToolMap> tools;
  std::vector<core::ToolCall> calls;
  std::atomic<std::size_t> next{0};
};

}  // namespace

// The tool phase of one reply: the helpers running its calls and the
// outcomes they send back.
struct ReactEventStream::ToolPhase {
  ToolPhase() = default;  // the helpers' tokens are children of the reader's
  std::optional<runtime::Receiver<CallOutcome>> outcomes;
  runtime::TaskSet<bool> helpers;  // dropping the set cancels the calls still running
  std::size_t pending = 0;         // calls whose outcome has not come yet
};

// Built and dropped here, where the tool phase's type is whole.
ReactEventStream::ReactEventStream(std::shared_ptr<const ReactParts> parts, std::vector<core::Message> conversation,
                                   ReactStreamMode mode)
    : parts_(std::move(parts)), conversation_(std::move(conversation)), mode_(mode) {}

ReactEventStream::~ReactEventStream() = default;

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

void ReactEventStream::start_tool_phase(const std::vector<core::ToolCall>& calls) {
  for (const core::ToolCall& call : calls) {
    ready_.push_back(event_item(AgentEvent::ToolCallStart{call.id, call.name, call.arguments}));
  }
  phase_calls_ = calls;
  phase_results_.assign(calls.size(), std::nullopt);
  const std::size_t run_count = std::min(calls.size(), kMaxToolCallsPerReply);
  auto queue = std::make_shared<CallQueue>();
  queue->tools = std::shared_ptr<const ToolMap>(parts_, &parts_->tools);
  queue->calls.assign(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(run_count));
  auto [sender, receiver] = runtime::unbounded_channel<CallOutcome>();
  tool_phase_ = std::make_unique<ToolPhase>();
  tool_phase_->outcomes.emplace(std::move(receiver));
  tool_phase_->pending = run_count;
  const std::size_t helpers = std::min(run_count, std::max<std::size_t>(parts_->tool_concurrency, 1));
  for (std::size_t helper_idx = 0; helper_idx < helpers; ++helper_idx) {
    tool_phase_->helpers.spawn([queue, outcomes = sender]() mutable {
      for (std::size_t index = queue->next.fetch_add(1); index < queue->calls.size(); index = queue->next.fetch_add(1)) {
        core::ToolCall& call = queue->calls[index];
        const auto start = std::chrono::steady_clock::now();
        ToolCallAnswer answer = answer_tool_call(*queue->tools, call.name, std::move(*call.arguments));
        if (!outcomes.send({index, std::move(answer.content), answer.is_error, tool_call_duration_ms(start)})) {
          return false;  // the stream is gone
        }
      }
      return true;
    });
  }
  for (std::size_t call_idx = run_count; call_idx < calls.size(); ++call_idx) {
    std::string content = tool_call_over_limit_text();
    phase_results_[call_idx] = tool_message(calls[call_idx].id, content);
    ready_.push_back(event_item(
        AgentEvent::ToolCallResult{calls[call_idx].id, calls[call_idx].name, std::move(content), true, 0}));
  }
  phase_ = Phase::kTools;
}

void ReactEventStream::collect_tool_result() {
  if (tool_phase_->pending == 0) {
    // The results join the conversation in call order, as in a graph run,
    // so that the next request and "final" hold what invoke would.
    for (std::optional<core::Message>& result : phase_results_) conversation_.push_back(std::move(*result));
    phase_results_.clear();
    phase_calls_.clear();
    tool_phase_.reset();
    phase_ = Phase::kTurn;
    return;
  }
  std::optional<CallOutcome> outcome = tool_phase_->outcomes->recv();
  if (!outcome) {
    // Every helper ended, and a call with them, without its outcome.
    fail("tool join: a tool call ended without a result");
    return;
  }
  --tool_phase_->pending;
  const core::ToolCall& call = phase_calls_[outcome->index];
  phase_results_[outcome->index] = tool_message(call.id, outcome->content);
  ready_.push_back(event_item(AgentEvent::ToolCallResult{call.id, call.name, std::move(outcome->content),
                                                        outcome->is_error, outcome->duration_ms}));
}

void ReactEventStream::fail(std::string text) {
  ready_.push_back(AgentEventItem(std::in_place_index<1>, graph::GraphError::other(std::move(text))));
  phase_ = Phase::kEnded;
  tokens_.reset();
  tool_phase_.reset();  // cancels the calls still running
}

std::unique_ptr<ReactEventStream> ReactAgent::stream(std::vector<core::Message> conversation) const {
  return std::make_unique<ReactEventStream>(parts_, std::move(conversation), ReactStreamMode::kWhole);
}

std::unique_ptr<ReactEventStream> ReactAgent::stream_tokens(std::vector<core::Message> conversation) const {
  return std::make_unique<ReactEventStream>(parts_, std::move(conversation), ReactStreamMode::kTokens);
}

}  // namespace tarnwick::agents
