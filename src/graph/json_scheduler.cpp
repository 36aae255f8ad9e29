// The superstep loop instantiated for the JSON state of Python graphs. The
// engine for one state type is compiled in four parts, the run entries
// (graph.cpp), this loop, its supersteps (json_superstep.cpp) and their
// runners (json_runner_pool.cpp), so that a change to one part rebuilds only
// that part.
#include "tarnwick/graph/json_state.hpp"
#include "scheduler-inl.hpp"

namespace tarnwick::graph {

// Superstep's bodies are not included here: this instantiates the loop
// alone, its supersteps are instantiated in json_superstep.cpp.
template class Scheduler<Json>;

}  // namespace tarnwick::graph
