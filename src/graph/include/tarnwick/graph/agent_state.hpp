// The agents' state type in the engine: how a graph over core::AgentState
// hands its state to nodes as JSON and writes it into checkpoints. The engine
// is instantiated for it in this component; the agents bring their reducer.
// Threads over this state cannot be resumed or listed: nothing decodes its
// checkpoint bytes.
#pragma once

#include "tarnwick/core/agent_state.hpp"
#include "tarnwick/graph/graph.hpp"

namespace tarnwick::graph {

template <>
struct StateCodec<core::AgentState> {
  static Json to_json(const core::AgentState& state) { return state.to_value(); }
  // AgentState::write_msgpack; its failure is GraphError::state_encode.
  static StateBytes encode(const core::AgentState& state);
};

extern template class CompiledGraph<core::AgentState>;
extern template GraphNode<core::AgentState> subgraph_node<core::AgentState>(
    std::shared_ptr<const CompiledGraph<core::AgentState>> graph);

}  // namespace tarnwick::graph
