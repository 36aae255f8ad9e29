// The body of Scheduler<S>::Superstep::run_wide: a superstep of several
// activations handed to a RunnerPool, the largest part of a superstep's
// code, compiled apart from the rest of it (superstep-inl.hpp). Include this
// only in the one source file per state type that instantiates run_wide
// (json_wide_superstep.cpp, agent_wide_superstep.cpp).
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "runner_pool.hpp"
#include "scheduler-inl.hpp"

namespace tarnwick::graph {

// At most max_parallel activations out at a time; the slot of each result
// taken goes to the first activation still waiting, in frontier order.
// Every input is the state as the superstep began, and every name is
// checked before the first node runs. The state changes as results are
// folded in, so the superstep keeps one copy of it as it began: nodes that
// only read it share that copy, the others' inputs are made from it when
// they are handed out.
template <class S>
void Scheduler<S>::Superstep::run_wide(std::vector<NodeTask>& frontier) {
  std::vector<const GraphNode<S>*> nodes;
  nodes.reserve(frontier.size());
  for (const auto& task : frontier) nodes.push_back(&node_for(task));
  const auto state_at_start = std::make_shared<const S>(state_);
  const auto kept = std::make_shared<std::shared_ptr<void>>();
  const auto input_at_start = [&](NodeTask& task, const GraphNode<S>& node) {
    if (merging_node(task, node)) {
      return NodeInput<S>(LentWithUpdate<S>{state_at_start, std::move(task.override_update), kept});
    }
    if (!reads_state_unchanged(task)) return NodeInput<S>(graph_.reducer(*state_at_start, task.override_update));
    if (as_borrowing(node)) return NodeInput<S>(state_at_start);
    return NodeInput<S>(*state_at_start);
  };

  // A thread that runs nodes of a wide superstep cannot leave while one of
  // them blocks outside the kit. A runtime worker's run is a nested one
  // (a subgraph, a node's own call) that its caller may abandon (a dropped
  // stream, a failed sibling): its loop only waits, free to leave at once.
  // The thread of an outside caller runs nodes alongside the runners.
  RunnerPool<S> runners(context_.graph, context_.cancel_token, step_, !runtime::on_runtime_thread());
  std::size_t next_waiting = 0;
  const auto hand_out = [&] {
    const std::size_t index = next_waiting++;
    NodeTask& task = frontier[index];
    NodeInput<S> input = input_at_start(task, *nodes[index]);
    runners.submit(announce(task.node), task.node, *nodes[index], std::move(input));
  };
  while (next_waiting < frontier.size() && runners.out() < graph_.max_parallel) hand_out();
  while (runners.out() > 0) {
    Result completed = runners.next();
    fold(completed);
    attend_to_ticker();
    if (next_waiting < frontier.size()) hand_out();
  }
}

}  // namespace tarnwick::graph
