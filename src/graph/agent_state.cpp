// The engine instantiated for the agents' state, whole, as for the JSON
// state (see json_state.cpp).
#include "tarnwick/graph/agent_state.hpp"

#include "tarnwick/core/msgpack_form.hpp"
#include "runner_pool.hpp"
#include "scheduler-inl.hpp"
#include "superstep-inl.hpp"

namespace tarnwick::graph {

StateBytes StateCodec<core::AgentState>::encode(const core::AgentState& state) {
  try {
    return state.write_msgpack();
  } catch (const core::MsgpackError& error) {
    throw GraphError::state_encode(error.what());
  }
}

template class Scheduler<core::AgentState>;
template class RunnerPool<core::AgentState>;
template class CompiledGraph<core::AgentState>;
template GraphNode<core::AgentState> subgraph_node<core::AgentState>(
    std::shared_ptr<const CompiledGraph<core::AgentState>> graph);

}  // namespace tarnwick::graph
