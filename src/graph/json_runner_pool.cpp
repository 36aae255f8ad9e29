// The runners of wide supersteps, instantiated for the JSON state of Python
// graphs (see json_scheduler.cpp).
#include "runner_pool.hpp"

#include "tarnwick/graph/json_state.hpp"

namespace tarnwick::graph {

template class RunnerPool<Json>;

}  // namespace tarnwick::graph
