// The engine instantiated for the agents' state.
#include "tarnwick/graph/agent_state.hpp"

#include "tarnwick/core/msgpack_form.hpp"
#include "scheduler-inl.hpp"

namespace tarnwick::graph {

// Instantiated in agent_scheduler.cpp.
extern template class Scheduler<core::AgentState>;

StateBytes StateCodec<core::AgentState>::encode(const core::AgentState& state) {
  try {
    return state.write_msgpack();
  } catch (const core::MsgpackError& error) {
    throw GraphError::state_encode(error.what());
  }
}

template class CompiledGraph<core::AgentState>;
template GraphNode<core::AgentState> subgraph_node<core::AgentState>(
    std::shared_ptr<const CompiledGraph<core::AgentState>> graph);

}  // namespace tarnwick::graph
