#include "tarnwick/agents/react_nodes.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cxxabi.h>
#include <exception>
#include <utility>

#include "tarnwick/agents/agent_update.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/core/json.hpp"
#include "tarnwick/graph/error.hpp"
#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/task_set.hpp"
#include "tarnwick/trace/trace.hpp"

namespace tarnwick::agents {

namespace {

using core::AgentState;
using core::Message;
using graph::Json;
using graph::NodeOutput;

NodeOutput end_unchanged() {
  NodeOutput output = NodeOutput::with_update(Json::object());
  output.add_goto(std::string(graph::kEnd));
  return output;
}

// One call's result message. Only a forced unwind (the thread is being
// ended) leaves it by an exception.
Message run_one_call(const ToolMap& tools, const core::ToolCall& call) {
  const auto found = tools.find(call.name);
  if (found == tools.end()) return tool_message(call.id, fmt::format("error: unknown tool `{}`", call.name));
  try {
    return tool_message(call.id, tool_output_text(found->second->run(*call.arguments)));
  } catch (const core::Error& error) {
    return tool_message(call.id, fmt::format("error: {}", error.what()));
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // A tool that broke its contract: the call is still answered, so that
    // the next request is one a provider accepts.
    const std::string what = core::describe_exception(std::current_exception());
    TARNWICK_WARN(kReactTraceTarget, "tool join failed", {"error", what});
    return tool_message(call.id, fmt::format("error: tool `{}` panicked: {}", call.name, what));
  }
}

// The calls of one reply shared by the threads that run them: each takes the
// next call not yet taken, so calls start in call order.
struct CallQueue {
  const ToolMap& tools;
  std::span<const core::ToolCall> calls;
  std::vector<std::optional<Message>> results;
  std::atomic<std::size_t> next{0};

  void drain() {
    for (std::size_t call_idx = next.fetch_add(1); call_idx < calls.size(); call_idx = next.fetch_add(1)) {
      results[call_idx].emplace(run_one_call(tools, calls[call_idx]));
    }
  }
};

// Waits for every helper to end, whatever the current token says: they use
// the caller's queue.
void join_all(runtime::TaskSet<bool>& helpers) noexcept {
  runtime::CancelScope uninterrupted(runtime::CancelToken::never());
  try {
    while (helpers.join_next()) {
    }
  } catch (...) {
    // join_next throws only for the current token, which cannot be cancelled here.
  }
}

struct ModelNode {
  std::shared_ptr<const ReactParts> parts;

  NodeOutput operator()(const AgentState& state) const {
    const std::uint32_t max_iterations = parts->max_iterations;
    const std::optional<std::string>& system_prompt = parts->system_prompt;
    if (state.iterations >= max_iterations) {
      TARNWICK_DEBUG(kReactTraceTarget, "agent hit max_iterations", {"max_iterations", max_iterations});
      return end_unchanged();
    }
    std::vector<Message> request;
    request.reserve(state.messages.size() + 1);
    if (system_prompt && (state.messages.empty() || state.messages.front().role != core::Role::kSystem)) {
      request.push_back(Message::from_text(core::Role::kSystem, *system_prompt));
    }
    request.insert(request.end(), state.messages.begin(), state.messages.end());

    core::ChatResponse reply;
    try {
      reply = parts->model->invoke(std::move(request), parts->chat_options);
    } catch (const graph::GraphError&) {
      throw;
    } catch (const core::Error& error) {
      throw graph::GraphError::other(fmt::format("model error: {}", error.what()));
    }
    const bool wants_tools = !reply.message.tool_calls.empty() || reply.finish_reason == core::FinishReason::kToolCalls;
    NodeOutput output = AgentUpdate{{std::move(reply.message)}, state.iterations + 1}.into_output();
    output.add_goto(wants_tools ? "tools" : std::string(graph::kEnd));
    return output;
  }
};

struct ToolsNode {
  std::shared_ptr<const ReactParts> parts;

  NodeOutput operator()(const AgentState& state) const {
    if (state.messages.empty() || state.messages.back().tool_calls.empty()) return end_unchanged();
    const std::vector<core::ToolCall>& calls = state.messages.back().tool_calls;
    const std::size_t run_count = std::min(calls.size(), kMaxToolCallsPerReply);
    std::vector<Message> results =
        run_tool_calls(parts->tools, std::span<const core::ToolCall>(calls.data(), run_count), parts->tool_concurrency);
    for (std::size_t call_idx = run_count; call_idx < calls.size(); ++call_idx) {
      results.push_back(tool_message(
          calls[call_idx].id,
          fmt::format("error: too many tool calls in one reply; only the first {} were run", kMaxToolCallsPerReply)));
    }
    NodeOutput output = AgentUpdate{std::move(results), std::nullopt}.into_output();
    output.add_goto("model");
    return output;
  }
};

}  // namespace

std::string tool_output_text(const Json& result) {
  if (result.is_string()) return result.get<std::string>();
  return core::to_json_text(result);
}

std::vector<Message> run_tool_calls(const ToolMap& tools, std::span<const core::ToolCall> calls,
                                    std::size_t concurrency) {
  CallQueue queue{tools, calls, std::vector<std::optional<Message>>(calls.size()), {}};
  const std::size_t runners = std::min(std::max<std::size_t>(concurrency, 1), calls.size());
  {
    // Helpers on the runtime for calls that wait (a request, a sleep); this
    // thread takes calls too, so one call, or calls that never wait, need
    // no hand-over at all.
    runtime::TaskSet<bool> helpers;
    try {
      for (std::size_t helper_idx = 1; helper_idx < runners; ++helper_idx) {
        helpers.spawn([&queue] {
          queue.drain();
          return true;
        });
      }
      queue.drain();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      helpers.cancel_all();
      join_all(helpers);
      throw;
    }
    join_all(helpers);
  }
  runtime::current_cancel_token().throw_if_cancelled();
  std::vector<Message> messages;
  messages.reserve(calls.size());
  for (std::optional<Message>& result : queue.results) messages.push_back(std::move(*result));
  return messages;
}

graph::GraphNode<AgentState> react_model_node(std::shared_ptr<const ReactParts> parts) {
  return graph::BorrowingNode<AgentState>{
      [node = ModelNode{std::move(parts)}](const AgentState& state) { return node(state); }};
}

graph::GraphNode<AgentState> react_tools_node(std::shared_ptr<const ReactParts> parts) {
  return graph::BorrowingNode<AgentState>{
      [node = ToolsNode{std::move(parts)}](const AgentState& state) { return node(state); }};
}

}  // namespace tarnwick::agents
