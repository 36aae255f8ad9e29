// The tool phase of a ReAct event stream: the helpers that run a reply's
// calls and the reading of their outcomes. Apart from the turns because the
// task set and channel it instantiates cost as much to compile as the rest.
#include "tarnwick/agents/react_stream.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include "tarnwick/agents/agent_update.hpp"
#include "tarnwick/agents/react_nodes.hpp"
#include "react_stream_events.hpp"
#include "tarnwick/runtime/channel.hpp"
#include "tarnwick/runtime/task_set.hpp"

namespace tarnwick::agents {

using detail::event_item;

namespace {

std::uint64_t whole_milliseconds_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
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
        if (!outcomes.send({index, std::move(answer.content), answer.is_error, whole_milliseconds_since(start)})) {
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

}  // namespace tarnwick::agents
