#include "tarnwick/agents/react.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

#include "tarnwick/agents/agent_update.hpp"
#include "tarnwick/agents/react_nodes.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/graph/agent_state.hpp"

namespace tarnwick::agents {

namespace {

// The step limit of the graph before a cap on model calls is counted.
constexpr std::uint64_t kBaseRecursionLimit = 25;

}  // namespace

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
