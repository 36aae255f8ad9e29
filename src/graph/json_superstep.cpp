// One superstep of the loop for the JSON state but for the hand-out of a
// wide one (see json_scheduler.cpp).
#include "tarnwick/graph/json_state.hpp"
#include "superstep-inl.hpp"

namespace tarnwick::graph {

// Instantiated in json_scheduler.cpp.
extern template class Scheduler<Json>;

// Superstep::run_wide is not defined here: json_wide_superstep.cpp
// instantiates it.
template class Scheduler<Json>::Superstep;

}  // namespace tarnwick::graph
