// The graph node that answers a reply's tool calls and spots a finishing
// tool's answer: apart from the model node, each costing about as much to compile.
#include "tarnwick/agents/react_nodes.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

#include "tarnwick/agents/agent_update.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/core/json.hpp"
#include "react_node_output.hpp"

namespace tarnwick::agents {

namespace {

using core::AgentState;
using core::Message;
using graph::Json;
using graph::NodeOutput;
using detail::end_unchanged;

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

graph::GraphNode<AgentState> react_tools_node(std::shared_ptr<const ReactParts> parts) {
  return graph::BorrowingNode<AgentState>{
      [node = ToolsNode{std::move(parts)}](const AgentState& state) { return node(state); }};
}

}  // namespace tarnwick::agents
