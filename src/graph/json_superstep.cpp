// One superstep of the loop for the JSON state (see json_scheduler.cpp).
#include "tarnwick/graph/json_state.hpp"
#include "superstep-inl.hpp"

namespace tarnwick::graph {

// Instantiated in json_scheduler.cpp and json_runner_pool.cpp.
extern template class Scheduler<Json>;
extern template class RunnerPool<Json>;

template class Scheduler<Json>::Superstep;

}  // namespace tarnwick::graph
