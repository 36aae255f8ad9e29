// The superstep loop instantiated for the JSON state of Python graphs. The
// engine for one state type is compiled in five parts, so that a change to
// one part rebuilds only that part: the run entries (graph.cpp), this loop,
// its supersteps (json_superstep.cpp), the hand-out of a wide superstep
// (json_wide_superstep.cpp) and its runners (json_runner_pool.cpp).
#include "tarnwick/graph/json_state.hpp"
#include "scheduler-inl.hpp"

namespace tarnwick::graph {

// Superstep's bodies are not included here: this instantiates the loop
// alone, its supersteps are instantiated in the files named above.
template class Scheduler<Json>;

}  // namespace tarnwick::graph
