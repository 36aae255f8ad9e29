// The start of a ReAct event stream's tool phase: the helpers that run a
// reply's calls. Apart from the turns and from the reading of the outcomes
// (react_stream_results.cpp): the helpers' task set costs as much to compile.
#include "tarnwick/agents/react_stream.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include "tarnwick/agents/agent_update.hpp"
#include "tarnwick/agents/react_nodes.hpp"
#include "react_stream_events.hpp"
#include "react_tool_phase.hpp"

namespace tarnwick::agents {

using detail::CallOutcome;
using detail::event_item;

namespace {

std::uint64_t whole_milliseconds_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// The calls of one tool phase, shared by its helpers: each takes the next
// call not yet taken, so calls start in call order, and sends its outcome as
// it finishes.
struct CallQueue {
  std::shared_ptr<const ToolMap> tools;
  std::vector<core::ToolCall> calls;
  std::atomic<std::size_t> next{0};
};

}  // namespace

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

}  // namespace tarnwick::agents
