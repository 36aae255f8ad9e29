// One superstep of the loop for the agents' state but for the hand-out of a
// wide one (see json_scheduler.cpp).
#include "tarnwick/graph/agent_state.hpp"
#include "superstep-inl.hpp"

namespace tarnwick::graph {

// Instantiated in agent_scheduler.cpp.
extern template class Scheduler<core::AgentState>;

// Superstep::run_wide is not defined here: agent_wide_superstep.cpp
// instantiates it.
template class Scheduler<core::AgentState>::Superstep;

}  // namespace tarnwick::graph
