/*
 * Runs one model turn: the state's messages become a request, the reply becomes a state update,
 * and a goto picks the next node. The node keeps nothing between turns; the turn count travels in
 * the state. The event stream builds its requests with react_request too, so both send the same
 * messages.
 */
#include "tarnwick/agents/react_nodes.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <utility>

#include "tarnwick/agents/agent_update.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/core/json.hpp"
#include "tarnwick/graph/error.hpp"
#include "tarnwick/trace/trace.hpp"
#include "react_node_output.hpp"

namespace tarnwick::agents {

namespace {

using core::AgentState;
using core::Message;
using graph::Json;
using graph::NodeOutput;
using detail::end_unchanged;

struct ModelNode {
  std::shared_ptr<const ReactParts> parts;

  NodeOutput operator()(const AgentState& state) const {
    const std::uint32_t max_iterations = parts->max_iterations;
    // With a cap of 2, counts 0 and 1 call the model and 2 ends the run; a cap of 0 never calls
    // it.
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
    // Read before the message is moved out below. A tool-call finish without calls still goes to
    // "tools", which then ends the run.
    const bool wants_tools = !reply.message.tool_calls.empty() || reply.finish_reason == core::FinishReason::kToolCalls;
    NodeOutput output = AgentUpdate{{std::move(reply.message)}, state.iterations + 1}.into_output();
    output.add_goto(wants_tools ? "tools" : std::string(graph::kEnd));
    return output;
  }
};

}  // namespace

std::vector<Message> react_request(const ReactParts& parts, const std::vector<Message>& conversation) {
  std::vector<Message> request;
  request.reserve(conversation.size() + 1);
  // The prompt joins the request, not the state, so every turn adds it again; a conversation
  // opening with its own system message keeps that one.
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

}  // namespace tarnwick::agents
