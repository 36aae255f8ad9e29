// The superstep loop instantiated for the agents' state, compiled apart from
// the run entries (agent_state.cpp) and the supersteps (agent_superstep.cpp)
// as for the JSON state.
#include "tarnwick/graph/agent_state.hpp"
#include "scheduler-inl.hpp"

namespace tarnwick::graph {

// Superstep's bodies are instantiated in agent_superstep.cpp.
template class Scheduler<core::AgentState>;

}  // namespace tarnwick::graph
