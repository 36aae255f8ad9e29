// The superstep loop instantiated for the agents' state, compiled apart from
// the run entries (agent_state.cpp) as for the JSON state.
#include "tarnwick/graph/agent_state.hpp"
#include "scheduler-inl.hpp"

namespace tarnwick::graph {

// Instantiated in agent_runner_pool.cpp.
extern template class RunnerPool<core::AgentState>;

template class Scheduler<core::AgentState>;

}  // namespace tarnwick::graph
