// The reading of a ReAct event stream's tool outcomes as they come, and the
// stream's ending: apart from the start of the tool phase, each costing about
// as much to compile.
#include "tarnwick/agents/react_stream.hpp"

#include <utility>

#include "tarnwick/agents/agent_update.hpp"
#include "tarnwick/agents/react_nodes.hpp"
#include "react_stream_events.hpp"
#include "react_tool_phase.hpp"

namespace tarnwick::agents {

using detail::CallOutcome;
using detail::event_item;

// Built and dropped here, where the tool phase's type is whole.
ReactEventStream::ReactEventStream(std::shared_ptr<const ReactParts> parts, std::vector<core::Message> conversation,
                                   ReactStreamMode mode)
    : parts_(std::move(parts)), conversation_(std::move(conversation)), mode_(mode) {}

ReactEventStream::~ReactEventStream() = default;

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
