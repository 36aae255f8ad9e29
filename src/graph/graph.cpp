// The engine instantiated for the JSON state of Python graphs.
#include "tarnwick/graph/graph.hpp"

#include "tarnwick/graph/json_state.hpp"
#include "scheduler-inl.hpp"

namespace tarnwick::graph {

// Instantiated in json_scheduler.cpp.
extern template class Scheduler<Json>;

template class CompiledGraph<Json>;
template GraphNode<Json> subgraph_node<Json>(std::shared_ptr<const CompiledGraph<Json>> graph);

}  // namespace tarnwick::graph
