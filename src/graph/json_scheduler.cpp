// The superstep loop instantiated for the JSON state of Python graphs. The
// engine for one state type is compiled in three parts, the run entries
// (graph.cpp), this loop and its runners (json_runner_pool.cpp), so that a
// change to one part rebuilds only that part.
#include "tarnwick/graph/json_state.hpp"
#include "scheduler-inl.hpp"

namespace tarnwick::graph {

// Instantiated in json_runner_pool.cpp.
extern template class RunnerPool<Json>;

template class Scheduler<Json>;

}  // namespace tarnwick::graph
