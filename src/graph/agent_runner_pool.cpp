// The runners of wide supersteps, instantiated for the agents' state (see
// agent_scheduler.cpp).
#include "runner_pool.hpp"

#include "tarnwick/graph/agent_state.hpp"

namespace tarnwick::graph {

template class RunnerPool<core::AgentState>;

}  // namespace tarnwick::graph
