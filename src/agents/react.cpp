// The ReAct agent: its graph of two nodes, "model" and "tools", over the
// agent state, and the parts the agent and both nodes share.
#include "tarnwick/agents/react.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarnwick/agents/agent_update.hpp"
#include "tarnwick/agents/react_nodes.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/core/json.hpp"
#include "tarnwick/graph/agent_state.hpp"
#include "tarnwick/graph/error.hpp"
#include "tarnwick/trace/trace.hpp"

namespace tarnwick::agents {

namespace {

using core::AgentState;
using core::Message;
using graph::Json;
using graph::NodeOutput;

// The step limit of the graph before a cap on model calls is counted.
constexpr std::uint64_t kBaseRecursionLimit = 25;

// The output of a node that ends the run and changes nothing.
NodeOutput end_unchanged() {
  NodeOutput output = NodeOutput::with_update(Json::object());
  output.add_goto(std::string(graph::kEnd));
  return output;
}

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

graph::GraphNode<AgentState> react_model_node(std::shared_ptr<const ReactParts> parts) {
  return graph::BorrowingNode<AgentState>{
      [node = ModelNode{std::move(parts)}](const AgentState& state) { return node(state); }};
}

graph::GraphNode<AgentState> react_tools_node(std::shared_ptr<const ReactParts> parts) {
  return graph::BorrowingNode<AgentState>{
      [node = ToolsNode{std::move(parts)}](const AgentState& state) { return node(state); }};
}

ToolMap tool_map_of(std::span<const std::shared_ptr<core::Tool>> tools) {
  ToolMap map;
  for (const std::shared_ptr<core::Tool>& tool : tools) {
    auto [place, is_new] = map.try_emplace(tool->name(), tool);
    if (!is_new && place->second != tool) {
      throw core::Error::invalid_input(
          fmt::format("two different tools are named `{}`; give each tool a name of its own", place->first));
    }
  }
  return map;
}

std::string final_answer_text(const core::AgentState& state) {
  for (auto message = state.messages.rbegin(); message != state.messages.rend(); ++message) {
    if (message->role == core::Role::kAssistant && message->tool_calls.empty()) return message->text();
  }
  return {};
}

std::uint64_t react_recursion_limit(std::uint32_t max_iterations) noexcept {
  // A run at the cap takes 2 * cap + 1 supersteps that run a node; the limit
  // is checked once more before the superstep that only ends the run.
  return std::max(kBaseRecursionLimit, 2 * std::uint64_t{max_iterations} + 2);
}

ReactAgent::ReactAgent(std::shared_ptr<core::ChatModel> model, std::span<const std::shared_ptr<core::Tool>> tools,
                       ReactAgentConfig config) {
  auto parts = std::make_shared<ReactParts>();
  parts->model = std::move(model);
  parts->tools = tool_map_of(tools);
  parts->chat_options = std::move(config.chat_options);
  parts->chat_options.tools.clear();
  parts->chat_options.tools.reserve(tools.size());
  for (const std::shared_ptr<core::Tool>& tool : tools) parts->chat_options.tools.push_back(tool->schema());
  parts->system_prompt = std::move(config.system_prompt);
  parts->max_iterations = config.max_iterations;
  parts->tool_concurrency = config.tool_concurrency;
  parts->finish_tool = std::move(config.finish_tool);
  parts_ = std::move(parts);

  // One node at a time: a run's parallelism is inside the "tools" node.
  graph::StateGraph<core::AgentState> builder(agent_state_reducer, 1, react_recursion_limit(parts_->max_iterations));
  builder.add_node("model", react_model_node(parts_));
  builder.add_node("tools", react_tools_node(parts_));
  builder.set_entry("model");
  graph_ = std::move(builder).compile();
}

core::AgentState ReactAgent::invoke(std::string user) const {
  core::AgentState state;
  state.messages.push_back(core::Message::from_text(core::Role::kUser, std::move(user)));
  // No thread id: the run's checkpoints go when it ends, so an agent that
  // runs many times keeps nothing.
  return graph_->invoke(std::move(state));
}

}  // namespace tarnwick::agents
