// A wide superstep's hand-out to runners for the agents' state (see
// json_scheduler.cpp).
#include "tarnwick/graph/agent_state.hpp"
#include "wide_superstep-inl.hpp"

namespace tarnwick::graph {

// Instantiated in agent_scheduler.cpp (the loop and Superstep's other
// members: agent_superstep.cpp) and agent_runner_pool.cpp.
extern template class Scheduler<core::AgentState>;
extern template class RunnerPool<core::AgentState>;

template void Scheduler<core::AgentState>::Superstep::run_wide(std::vector<NodeTask>& frontier);

}  // namespace tarnwick::graph
