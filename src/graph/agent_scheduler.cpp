// The superstep loop instantiated for the agents' state, compiled apart from
// the run entries (agent_state.cpp), the supersteps (agent_superstep.cpp,
// agent_wide_superstep.cpp) and the runners (agent_runner_pool.cpp) as for
// the JSON state (see json_scheduler.cpp).
#include "tarnwick/graph/agent_state.hpp"
#include "scheduler-inl.hpp"

namespace tarnwick::graph {

// Superstep's bodies are instantiated in the files named above.
template class Scheduler<core::AgentState>;

}  // namespace tarnwick::graph
