// A wide superstep's hand-out to runners for the JSON state (see
// json_scheduler.cpp).
#include "tarnwick/graph/json_state.hpp"
#include "wide_superstep-inl.hpp"

namespace tarnwick::graph {

// Instantiated in json_scheduler.cpp (the loop and Superstep's other
// members: json_superstep.cpp) and json_runner_pool.cpp.
extern template class Scheduler<Json>;
extern template class RunnerPool<Json>;

template void Scheduler<Json>::Superstep::run_wide(std::vector<NodeTask>& frontier);

}  // namespace tarnwick::graph
