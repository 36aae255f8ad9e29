// StateGraph, the builder of a graph definition, and CompiledGraph, its
// frozen, shareable form that runs, streams, resumes and lists threads.
//
// Generic over the state type S (see StateCodec in node.hpp). The engine is
// instantiated in this component, for the JSON state of Python graphs and for
// the agents' state; its bodies (scheduler-inl.hpp) are private to it.
//
// Thread safety: a StateGraph has no lock; exclusive access is the caller's
// affair. A CompiledGraph is immutable: any number of threads may run it,
// resume it and use its checkpointer at once.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnwick/graph/checkpoint.hpp"
#include "tarnwick/graph/definition.hpp"
#include "tarnwick/graph/error.hpp"
#include "tarnwick/graph/events.hpp"
#include "tarnwick/graph/json_state.hpp"
#include "tarnwick/graph/node.hpp"
#include "tarnwick/runtime/channel.hpp"
#include "tarnwick/runtime/outcome.hpp"

namespace tarnwick::graph {

template <class S>
class CompiledGraph;

// One item of a streamed run's channel: an event, or, after the last event
// of a run that failed, its failure (the exception invoke would throw).
using StreamItem = runtime::Outcome<GraphEvent>;

// The sending end of a streamed run's event channel. Sends wait for room;
// once the receiver is gone, the engine drops its items and runs on.
using EventSender = runtime::Sender<StreamItem>;

template <class S>
class StateGraph {
 public:
  // `max_parallel` 0 is stored as 1; `recursion_limit` 0 is kept (every run then fails).
  StateGraph(Reducer<S> reducer, std::uint64_t max_parallel, std::uint64_t recursion_limit) {
    definition_.reducer = std::move(reducer);
    definition_.max_parallel = max_parallel == 0 ? 1 : max_parallel;
    definition_.recursion_limit = recursion_limit;
  }

  // None of the adding operations checks that a named node exists: compile does.
  void add_node(std::string name, GraphNode<S> node) { definition_.nodes.insert_or_assign(std::move(name), std::move(node)); }
  void add_edge(std::string from, std::string to) { definition_.edges[std::move(from)].push_back(Edge<S>::to(std::move(to))); }
  void add_conditional_edges(std::string from, EdgeRouter<S> router) {
    definition_.edges[std::move(from)].push_back(Edge<S>::routed(std::move(router)));
  }
  // An entry is an edge from "__start__"; several entries run in the first superstep together.
  void set_entry(std::string node) { add_edge(std::string(kStart), std::move(node)); }
  void interrupt_before(std::string node) { definition_.interrupt_before.insert(std::move(node)); }
  void interrupt_after(std::string node) { definition_.interrupt_after.insert(std::move(node)); }

  // Checks the definition and freezes it with `checkpointer` (null: a new,
  // empty in-memory store of its own), consuming the builder. Throws
  // GraphError kEntryNotSet ("entry point not set") or kUnknownNode for an
  // edge source, or a static edge target, that names no node; a compile that
  // fails leaves the builder as it was, to be mended and compiled again.
  std::shared_ptr<const CompiledGraph<S>> compile(std::shared_ptr<Checkpointer> checkpointer = nullptr) &&;

  const GraphDefinition<S>& definition() const noexcept { return definition_; }

 private:
  GraphDefinition<S> definition_;
};

// The two lists a checkpoint keeps of a frontier; the relative order of plain
// and forked entries is not kept.
struct SplitFrontier {
  std::vector<std::string> next_nodes;
  std::vector<PendingSend> pending_sends;
};

// One checkpoint of a thread with its state decoded.
struct HistoryEntry {
  std::string thread_id;
  std::uint64_t step = 0;
  Json state;
  std::vector<std::string> next_nodes;
  std::optional<PendingInterrupt> pending_interrupt;
  std::uint64_t ts_ms = 0;
};

template <class S>
struct RunContext;

template <class S>
class CompiledGraph : public std::enable_shared_from_this<CompiledGraph<S>> {
  struct PassKey {};

 public:
  CompiledGraph(PassKey, GraphDefinition<S> definition, std::shared_ptr<Checkpointer> checkpointer);

  const GraphDefinition<S>& definition() const noexcept { return *definition_; }
  const std::shared_ptr<const GraphDefinition<S>>& shared_definition() const noexcept { return definition_; }
  // The graph's store: the one it was compiled with, or its own in-memory one.
  const std::shared_ptr<Checkpointer>& checkpointer() const noexcept { return checkpointer_; }

  // Runs the graph on `state` until no node is left and returns the final
  // state. Checkpoints go to `thread_id`; a run without one (named
  // "t<ms since the epoch>" in its events) keeps them only while it runs. Throws GraphError: a node's failure, an interrupt
  // (kInterrupted, after its checkpoint was stored), the recursion limit, ...
  // Cancelling the calling thread's current token abandons the run: every node
  // still running is cancelled, and invoke throws Cancelled once the nodes it
  // runs itself have returned. The superstep loop runs on the calling thread,
  // and so does every superstep of one activation; wider ones hand their
  // activations to runtime workers.
  S invoke(S state, std::optional<std::string> thread_id = std::nullopt) const;

  // The body of a streamed run: runs like invoke, sending every GraphEvent on
  // `events` and, when the run fails, its failure after them; then drops the
  // sender, which closes the channel when it was the last. Spawn it on the runtime with a
  // reference to the graph that keeps it alive.
  void stream_task(S state, std::optional<std::string> thread_id, EventSender events) const;

  // Continues the thread from its latest checkpoint, with `update` merged into
  // the checkpointed state first. The run numbers its supersteps on from that
  // checkpoint's step; the recursion limit counts this run's supersteps only. Throws "checkpoint error: no checkpoint for
  // {}" for a thread without checkpoints, kStateDecode for unreadable bytes,
  // and whatever the continued run throws.
  S resume(std::string_view thread_id, const Json& update) const
    requires DecodableState<S>;

  // Every checkpoint of the thread with its state decoded, stably sorted by
  // step. Throws "checkpoint error: decode state: {}" when a state cannot be read.
  std::vector<HistoryEntry> state_history(std::string_view thread_id) const
    requires DecodableState<S>;

  // The run entry: emits GraphStart, runs from the successors of "__start__",
  // emits GraphEnd on success.
  S run(RunContext<S>& context, S state) const;

  static SplitFrontier next_nodes(std::span<const NodeTask> frontier);

 private:
  friend class StateGraph<S>;
  S resume_here(const std::string& thread_id, const Json& update) const
    requires DecodableState<S>;

  std::shared_ptr<const GraphDefinition<S>> definition_;
  std::shared_ptr<Checkpointer> checkpointer_;
};

// A node that runs `graph` to completion on the parent's state (no thread id,
// so its checkpoints last only as long as that run) and returns its
// whole final state as the update. Failures: "subgraph: {}" with the inner
// error's text, or "subgraph state serialize: {}".
template <class S>
GraphNode<S> subgraph_node(std::shared_ptr<const CompiledGraph<S>> graph);

template <class S>
std::shared_ptr<const CompiledGraph<S>> StateGraph<S>::compile(std::shared_ptr<Checkpointer> checkpointer) && {
  const GraphDefinition<S>& definition = definition_;
  if (definition.edges.find(kStart) == definition.edges.end()) throw GraphError::entry_not_set();
  const auto is_virtual = [](std::string_view name) { return name == kStart || name == kEnd; };
  for (const auto& [source, edge_list] : definition.edges) {
    if (!is_virtual(source) && !definition.nodes.contains(source)) throw GraphError::unknown_node(source);
    for (const auto& edge : edge_list) {
      if (edge.is_conditional()) continue;  // routed targets exist only at run time
      if (!is_virtual(edge.target) && !definition.nodes.contains(edge.target)) {
        throw GraphError::unknown_node(edge.target);
      }
    }
  }
  if (!checkpointer) checkpointer = InMemoryCheckpointer::make();
  return std::make_shared<const CompiledGraph<S>>(typename CompiledGraph<S>::PassKey{},
                                                 std::exchange(definition_, GraphDefinition<S>{}),
                                                 std::move(checkpointer));
}

template <class S>
CompiledGraph<S>::CompiledGraph(PassKey, GraphDefinition<S> definition, std::shared_ptr<Checkpointer> checkpointer)
    : definition_(std::make_shared<const GraphDefinition<S>>(std::move(definition))),
      checkpointer_(std::move(checkpointer)) {}

template <class S>
SplitFrontier CompiledGraph<S>::next_nodes(std::span<const NodeTask> frontier) {
  SplitFrontier split;
  const auto forked = static_cast<std::size_t>(
      std::count_if(frontier.begin(), frontier.end(), [](const NodeTask& task) { return task.is_forked(); }));
  split.pending_sends.reserve(forked);
  split.next_nodes.reserve(frontier.size() - forked);
  for (const auto& task : frontier) {
    if (task.is_forked()) {
      split.pending_sends.push_back(PendingSend{task.node, task.override_update});
    } else {
      split.next_nodes.push_back(task.node);
    }
  }
  return split;
}


extern template class CompiledGraph<Json>;
extern template GraphNode<Json> subgraph_node<Json>(std::shared_ptr<const CompiledGraph<Json>> graph);

}  // namespace tarnwick::graph
