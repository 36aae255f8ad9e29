// One superstep of the loop for the agents' state (see json_scheduler.cpp).
#include "tarnwick/graph/agent_state.hpp"
#include "superstep-inl.hpp"

namespace tarnwick::graph {

// Instantiated in agent_scheduler.cpp and agent_runner_pool.cpp.
extern template class Scheduler<core::AgentState>;
extern template class RunnerPool<core::AgentState>;

template class Scheduler<core::AgentState>::Superstep;

}  // namespace tarnwick::graph
