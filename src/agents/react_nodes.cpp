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
#include "tarnwick/runtime/semaphore.hpp"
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

// One call's result message; the call's arguments are handed to the tool.
Message run_one_call(const ToolMap& tools, core::ToolCall& call) {
  ToolCallAnswer answer = answer_tool_call(tools, call.name, std::move(*call.arguments));
  return tool_message(call.id, std::move(answer.content));
}

// The calls of one reply, shared by the threads that run them: each takes
// the next call not yet taken, so calls start in call order. Helpers own it
// with the caller, so a helper that starts late (the runtime was busy) finds
// nothing left and no one waits for it.
struct CallBatch {
  std::shared_ptr<const ToolMap> tools;
  std::vector<core::ToolCall> calls;
  std::vector<std::optional<Message>> results;
  std::atomic<std::size_t> next{0};
  runtime::Semaphore finished_by_helpers{0};  // one permit per call a helper answered

  // Runs calls until none is left; returns how many this thread ran.
  std::size_t drain() {
    std::size_t ran = 0;
    for (std::size_t call_idx = next.fetch_add(1); call_idx < calls.size(); call_idx = next.fetch_add(1)) {
      results[call_idx].emplace(run_one_call(*tools, calls[call_idx]));
      ++ran;
    }
    return ran;
  }
};

struct ModelNode {
  std::shared_ptr<const ReactParts> parts;

  NodeOutput operator()(const AgentState& state) const {
    const std::uint32_t max_iterations = parts->max_iterations;
    if (state.iterations >= max_iterations) {
      TARNWICK_DEBUG(kReactTraceTarget, "agent hit max_iterations", {"max_iterations", max_iterations});
      return end_unchanged();
    }
    std::vector<Message> request = react_request(*parts, state.messages);

    core::ChatResponse reply;
    try {
      reply = parts->model->invoke(std::move(request), parts->chat_options);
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

  // The answer of the first call (in call order) of the finishing tool that
  // answered: its result reads as an object with a string "answer". A failed
  // call's result ("error: ...") does not read as JSON and ends nothing.
  std::optional<std::string> finishing_answer(const std::vector<core::ToolCall>& calls,
                                              const std::vector<Message>& results) const {
    if (!parts->finish_tool) return std::nullopt;
    for (std::size_t call_idx = 0; call_idx < std::min(calls.size(), results.size()); ++call_idx) {
      if (calls[call_idx].name != *parts->finish_tool) continue;
      const std::string content = results[call_idx].text();
      if (!content.starts_with('{')) continue;
      try {
        Json result = core::parse_json(content);
        const auto answer = result.find("answer");
        if (answer != result.end() && answer->is_string()) return std::move(answer->get_ref<std::string&>());
      } catch (const core::JsonError&) {
        // Not an answer: the run goes on.
      }
    }
    return std::nullopt;
  }

  NodeOutput operator()(const AgentState& state) const {
    if (state.messages.empty() || state.messages.back().tool_calls.empty()) return end_unchanged();
    const std::vector<core::ToolCall>& calls = state.messages.back().tool_calls;
    const std::size_t run_count = std::min(calls.size(), kMaxToolCallsPerReply);
    std::vector<Message> results =
        run_tool_calls(std::shared_ptr<const ToolMap>(parts, &parts->tools),
                       std::vector<core::ToolCall>(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(run_count)),
                       parts->tool_concurrency);
    for (std::size_t call_idx = run_count; call_idx < calls.size(); ++call_idx) {
      results.push_back(tool_message(calls[call_idx].id, tool_call_over_limit_text()));
    }
    std::optional<std::string> answer = finishing_answer(calls, results);
    if (answer) results.push_back(Message::from_text(core::Role::kAssistant, std::move(*answer)));
    NodeOutput output = AgentUpdate{std::move(results), std::nullopt}.into_output();
    output.add_goto(answer ? std::string(graph::kEnd) : "model");
    return output;
  }
};

}  // namespace

std::vector<Message> react_request(const ReactParts& parts, const std::vector<Message>& conversation) {
  std::vector<Message> request;
  request.reserve(conversation.size() + 1);
  if (parts.system_prompt && (conversation.empty() || conversation.front().role != core::Role::kSystem)) {
    request.push_back(Message::from_text(core::Role::kSystem, *parts.system_prompt));
  }
  request.insert(request.end(), conversation.begin(), conversation.end());
  return request;
}

std::string tool_call_over_limit_text() {
  return fmt::format("error: too many tool calls in one reply; only the first {} were run", kMaxToolCallsPerReply);
}

ToolCallAnswer answer_tool_call(const ToolMap& tools, const std::string& name, core::Json arguments) {
  const auto found = tools.find(name);
  if (found == tools.end()) return {fmt::format("error: unknown tool `{}`", name), true};
  try {
    return {tool_output_text(found->second->run(std::move(arguments))), false};
  } catch (const core::Error& error) {
    return {fmt::format("error: {}", error.what()), true};
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // A tool that broke its contract: the call is still answered, so that
    // the next request is one a provider accepts.
    const std::string what = core::describe_exception(std::current_exception());
    TARNWICK_WARN(kReactTraceTarget, "tool join failed", {"error", what});
    return {fmt::format("error: tool `{}` panicked: {}", name, what), true};
  }
}

std::string tool_output_text(Json result) {
  if (result.is_string()) return std::move(result.get_ref<std::string&>());
  return core::to_json_text(result);
}

std::vector<Message> run_tool_calls(std::shared_ptr<const ToolMap> tools, std::vector<core::ToolCall> calls,
                                    std::size_t concurrency) {
  auto batch = std::make_shared<CallBatch>();
  batch->tools = std::move(tools);
  batch->calls = std::move(calls);
  batch->results.resize(batch->calls.size());
  const std::size_t call_count = batch->calls.size();
  const std::size_t runners = std::min(std::max<std::size_t>(concurrency, 1), call_count);
  if (runners <= 1) {
    batch->drain();
  } else {
    // Helpers on the runtime for calls that wait (a request, a sleep); this
    // thread takes calls too, so calls that never wait need no hand-over.
    // Dropping the set cancels the helpers: when this thread is cancelled,
    // so are the calls still running.
    runtime::TaskSet<bool> helpers;
    for (std::size_t helper_idx = 1; helper_idx < runners; ++helper_idx) {
      helpers.spawn([batch] {
        for (std::size_t ran = batch->drain(); ran > 0; --ran) batch->finished_by_helpers.add_permits(1);
        return true;
      });
    }
    const std::size_t ran_here = batch->drain();
    if (ran_here < call_count) batch->finished_by_helpers.acquire(call_count - ran_here);
  }
  runtime::current_cancel_token().throw_if_cancelled();
  std::vector<Message> messages;
  messages.reserve(call_count);
  for (std::optional<Message>& result : batch->results) messages.push_back(std::move(*result));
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
