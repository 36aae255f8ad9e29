// The bodies of CompiledGraph<S> (the run entry, resume and the thread
// history) and of the superstep loop, Scheduler<S>, with successor
// resolution; one superstep's own bodies are in superstep-inl.hpp. A state
// type's engine is instantiated from both in one file (json_state.cpp,
// agent_state.cpp); a file that instantiates the engine for a state type of
// its own includes both headers.
//
// How a run maps onto the concurrency kit:
//  - The loop runs on the thread that called invoke or resume: handing the
//    run to a worker and waiting for it would cost two thread hand-offs (and
//    a wake-up) per run for nothing, since the caller only waits.
//  - A superstep of a single activation calls its node on the loop's thread;
//    wider ones hand their activations to a RunnerPool (runner_pool.hpp).
//  - Between activations the loop gives the thread's WaitTicker its due
//    (the Python main thread's signal checks): the thread parks in no wait
//    while it runs nodes itself, and must still notice Ctrl-C between them.
//  - The run owns its state; node tasks get copies. Results are taken in
//    completion order and merged on the loop's thread, one at a time, so the
//    state needs no lock.
//  - At most max_parallel activations are out at a time: the loop hands one
//    out when it has a slot and frees the slot when it takes the result, so a
//    wide fan-out never queues more than that. The loop, not the runner,
//    sends NodeStart when the activation gets its slot; every event of a run
//    thus leaves from one thread, in one order.
//  - cancel_token is a child of the caller's current token. A node runs with
//    it as its current token, so a node failure, an interrupt after a node,
//    the loop leaving early, or the caller cancelling stops the running nodes'
//    waits; a task tests it before calling its node and again when the node
//    returns, and then reports "cancelled" whatever the node did.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "node_hold.hpp"
#include "runner_pool.hpp"
#include "tarnwick/graph/graph.hpp"
#include "tarnwick/graph/history_reading.hpp"
#include "tarnwick/graph/stored_checkpoint.hpp"
#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/channel.hpp"
#include "tarnwick/trace/trace.hpp"

namespace tarnwick::graph {

// One run's working context; a resumed run gets a new one.
//
// A run without a thread id keeps no checkpoint beyond its own life: nobody
// can name its thread afterwards, so the graph's store would only grow, and
// runs started in the same millisecond would share one timeline. As nothing
// reads a run's checkpoints while it runs, it has no store at all; its states
// are still encoded, so a state that cannot be stored fails the same way.
template <class S>
struct RunContext {
  std::string thread_id;
  std::shared_ptr<const GraphDefinition<S>> graph;
  std::shared_ptr<Checkpointer> checkpointer;  // null for a run without a thread id
  // The thread kept for this run while it works (a store shared by
  // processes); taken before the run reads or writes anything.
  std::unique_ptr<RunHold> hold;
  // A run its caller cancels gives its thread back at once, though a node
  // may work on (a plain function cannot be stopped) and the run with it:
  // what it would still write is refused. Let go before the hold goes.
  std::optional<runtime::CancelCallback> let_go_when_cancelled;
  runtime::CancelToken cancel_token;        // new for every run: a child of the caller's token
  std::optional<EventSender> event_sender;  // streamed runs only
  std::uint64_t step = 0;                   // supersteps started in this run (the recursion limit counts these)
  std::uint64_t first_step = 0;             // a resumed thread's latest step: this run's numbers go on from it
  bool resuming = false;                    // skip the next interrupt-before test once

  RunContext(const CompiledGraph<S>& compiled, std::optional<std::string> given_thread_id)
      : thread_id(given_thread_id ? std::move(*given_thread_id) : fmt::format("t{}", checkpoint_now_ms())),
        graph(compiled.shared_definition()),
        checkpointer(given_thread_id ? compiled.checkpointer() : nullptr),
        hold(checkpointer ? checkpointer->hold_for_run(thread_id) : nullptr),
        cancel_token(runtime::current_cancel_token().child()) {
    const runtime::CancelToken& caller = runtime::current_cancel_token();
    if (hold && caller.can_be_cancelled()) {
      let_go_when_cancelled.emplace(caller, [held = hold.get()] { held->let_go(); });
    }
  }

  // The number that checkpoints and events give the run's current superstep.
  std::uint64_t step_number() const noexcept { return first_step + step; }
};

// Runs the calling thread's WaitTicker when it is due. A tick may cancel the
// run's token (an interrupt); the next node then ends as cancelled.
inline void attend_to_ticker() noexcept {
  if (runtime::WaitTicker* ticker = runtime::WaitTicker::current()) ticker->tick_if_due();
}

template <class S>
class Scheduler {
 public:
  // The superstep loop, from `frontier` until none is left.
  static S run(RunContext<S>& context, std::vector<NodeTask> frontier, S state);

  // The names after `name`: its edges in insertion order, static targets as
  // they are and each router's choice in order; duplicates and "__end__" kept.
  static std::vector<std::string> successors(const GraphDefinition<S>& graph, std::string_view name, const S& state);
  // The same names, each handed to `add` as it is found (no list made).
  template <class Add>
  static void for_each_successor(const GraphDefinition<S>& graph, std::string_view name, const S& state, Add&& add);
  // The same for `name`'s edges, found already.
  template <class Add>
  static void for_each_target(const std::vector<Edge<S>>& edges, std::string_view name, const S& state, Add&& add);

  // Sends the event when the run is streamed; a receiver that is gone drops it.
  static void emit(RunContext<S>& context, GraphEvent event);

 private:
  class Superstep;
  static void remove_end_and_duplicates(std::vector<NodeTask>& frontier);
  // Stores the run's checkpoint. A store that may wait lets the interpreter
  // lock a node kept (`node_hold`) go first: a wait of the kit takes the
  // lock to answer Ctrl-C, and this thread would wait for itself.
  static void save_checkpoint(RunContext<S>& context, KeptHold& node_hold, std::uint64_t step, const S& state,
                              std::span<const NodeTask> frontier, std::optional<PendingInterrupt> interrupt);
  // The body of both: `split_frontier()` gives the frontier's two lists.
  template <class Split>
  static void put_checkpoint(RunContext<S>& context, KeptHold& node_hold, std::uint64_t step, const S& state,
                             Split&& split_frontier, std::optional<PendingInterrupt> interrupt);
  // Stores the checkpoint of a superstep's end, after which the loop reads
  // the frontier's Send updates only to run them (no interrupt-before test
  // stores the frontier again): a Send whose update its node reads in the
  // sender's form gives its update to the checkpoint rather than a copy.
  static void save_superstep_checkpoint(RunContext<S>& context, KeptHold& node_hold, const S& state,
                                        std::vector<NodeTask>& frontier);
};

template <class S>
std::vector<std::string> Scheduler<S>::successors(const GraphDefinition<S>& graph, std::string_view name,
                                                  const S& state) {
  std::vector<std::string> names;
  for_each_successor(graph, name, state, [&](std::string target) { names.push_back(std::move(target)); });
  return names;
}

template <class S>
template <class Add>
void Scheduler<S>::for_each_successor(const GraphDefinition<S>& graph, std::string_view name, const S& state,
                                      Add&& add) {
  auto found = graph.edges.find(name);
  if (found == graph.edges.end()) return;
  for_each_target(found->second, name, state, std::forward<Add>(add));
}

template <class S>
template <class Add>
void Scheduler<S>::for_each_target(const std::vector<Edge<S>>& edges, std::string_view name, const S& state,
                                   Add&& add) {
  for (const auto& edge : edges) {
    if (!edge.is_conditional()) {
      add(edge.target);
      continue;
    }
    std::vector<std::string> chosen;
    try {
      chosen = edge.router(state);
    } catch (const core::Error& error) {
      // A router that cannot choose fails the run, as a failing node would.
      throw GraphError::other(fmt::format("router of node `{}` failed: {}", name, error.what()));
    }
    for (auto& target : chosen) add(std::move(target));
  }
}

template <class S>
void Scheduler<S>::emit(RunContext<S>& context, GraphEvent event) {
  if (!context.event_sender) return;
  // False means the receiver is gone: the event is dropped and the run goes on.
  (void)context.event_sender->send(StreamItem::success(std::move(event)));
}

template <class S>
void Scheduler<S>::remove_end_and_duplicates(std::vector<NodeTask>& frontier) {
  if (frontier.size() == 1) {
    if (frontier.front().node == kEnd) frontier.clear();
    return;
  }
  NameSet seen;
  std::size_t kept = 0;
  for (auto& task : frontier) {
    if (task.node == kEnd) continue;
    if (!task.is_forked() && !seen.insert(task.node).second) continue;
    if (&frontier[kept] != &task) frontier[kept] = std::move(task);
    ++kept;
  }
  frontier.resize(kept);
}

template <class S>
template <class Split>
void Scheduler<S>::put_checkpoint(RunContext<S>& context, KeptHold& node_hold, std::uint64_t step, const S& state,
                                  Split&& split_frontier, std::optional<PendingInterrupt> interrupt) {
  StateBytes bytes = StateCodec<S>::encode(state);
  if (!context.checkpointer) return;  // a run without a thread id: nobody could read it
  if (context.checkpointer->may_wait()) node_hold.reset();
  Checkpoint checkpoint;
  checkpoint.thread_id = context.thread_id;
  checkpoint.step = step;
  checkpoint.state = std::move(bytes);
  SplitFrontier split = split_frontier();
  checkpoint.next_nodes = std::move(split.next_nodes);
  checkpoint.pending_sends = std::move(split.pending_sends);
  checkpoint.pending_interrupt = std::move(interrupt);
  checkpoint.ts_ms = checkpoint_now_ms();
  // Through the hold, where the store keeps one: only a run that still
  // holds its thread may write to it.
  if (context.hold) {
    try {
      context.hold->put(std::move(checkpoint));
    } catch (const GraphError&) {
      // Refused because the caller cancelled the run meanwhile: the caller
      // learns of its cancellation, as from any other wait of the run.
      if (context.cancel_token.is_cancelled()) {
        throw GraphError::cancelled();
      }
      throw;
    }
  } else {
    context.checkpointer->put(std::move(checkpoint));
  }
}

template <class S>
void Scheduler<S>::save_checkpoint(RunContext<S>& context, KeptHold& node_hold, std::uint64_t step, const S& state,
                                   std::span<const NodeTask> frontier, std::optional<PendingInterrupt> interrupt) {
  put_checkpoint(context, node_hold, step, state, [&] { return CompiledGraph<S>::next_nodes(frontier); },
                 std::move(interrupt));
}

template <class S>
void Scheduler<S>::save_superstep_checkpoint(RunContext<S>& context, KeptHold& node_hold, const S& state,
                                             std::vector<NodeTask>& frontier) {
  const GraphDefinition<S>& graph = *context.graph;
  const bool has_forms =
      std::any_of(frontier.begin(), frontier.end(), [](const NodeTask& task) { return task.update_form != nullptr; });
  if (!has_forms || !graph.interrupt_before.empty()) {
    save_checkpoint(context, node_hold, context.step_number(), state, frontier, std::nullopt);
    return;
  }
  put_checkpoint(context, node_hold, context.step_number(), state, [&] {
    SplitFrontier split;
    const auto forked = static_cast<std::size_t>(
        std::count_if(frontier.begin(), frontier.end(), [](const NodeTask& task) { return task.is_forked(); }));
    split.pending_sends.reserve(forked);
    split.next_nodes.reserve(frontier.size() - forked);
    // The Sends of a fan-out go to one node: it is looked up once.
    const std::string* last_node = nullptr;
    bool reads_form = false;
    for (NodeTask& task : frontier) {
      if (!task.is_forked()) {
        split.next_nodes.push_back(task.node);
        continue;
      }
      if (task.update_form && (last_node == nullptr || *last_node != task.node)) {
        const auto found = graph.nodes.find(task.node);
        const BorrowingNode<S>* borrowing = found == graph.nodes.end() ? nullptr : as_borrowing(found->second);
        reads_form = borrowing != nullptr && borrowing->read_shared_form;
        last_node = &task.node;
      }
      PendingSend& send = split.pending_sends.emplace_back(PendingSend{task.node, nullptr});
      // Given (the task keeps null), or copied.
      if (task.update_form && reads_form) {
        send.update.swap(task.override_update);
      } else {
        send.update = task.override_update;
      }
    }
    return split;
  }, std::nullopt);
}

template <class S>
S Scheduler<S>::run(RunContext<S>& context, std::vector<NodeTask> frontier, S state) {
  const GraphDefinition<S>& graph = *context.graph;
  // However the loop ends, nothing it started may go on working: node tasks
  // left in flight (an interrupt, a failed merge) see their token cancelled.
  struct CancelOnExit {
    runtime::CancelToken token;
    ~CancelOnExit() { token.cancel(); }
  } cancel_on_exit{context.cancel_token};
  // What nodes that run one after another on this thread take ahead, kept
  // from one to the next (BorrowingNode::hold); let go whenever the loop
  // leaves, at the latest.
  KeptHold node_hold;
  // The list of the superstep before last, emptied: the next frontier is
  // gathered into its storage rather than a new allocation every superstep.
  std::vector<NodeTask> spare_frontier;

  for (;;) {
    if (context.step >= graph.recursion_limit) {
      throw GraphError::other(fmt::format("recursion limit ({}) reached", graph.recursion_limit));
    }
    remove_end_and_duplicates(frontier);
    if (frontier.empty()) return state;

    const bool skip_interrupt_before = std::exchange(context.resuming, false);
    if (!skip_interrupt_before && !graph.interrupt_before.empty()) {
      for (const auto& task : frontier) {
        if (!graph.interrupt_before.contains(task.node)) continue;
        save_checkpoint(context, node_hold, context.step_number(), state, frontier, PendingInterrupt{task.node, nullptr});
        emit(context, GraphEvent{GraphEvent::Interrupt{task.node, nullptr, context.step_number()}});
        throw GraphError::interrupted(task.node);
      }
    }

    ++context.step;
    // A held interpreter lock runs the thread's signal handlers in the next
    // node itself; the ticker would take the lock it already has.
    if (!node_hold.hold) attend_to_ticker();
    std::vector<NodeTask> next_frontier =
        Superstep(context, state, node_hold, std::move(spare_frontier)).run(frontier);
    spare_frontier = std::move(frontier);
    spare_frontier.clear();
    frontier = std::move(next_frontier);
    TARNWICK_DEBUG("tarnwick_graph::scheduler", "superstep done", {"step", context.step_number()},
                   {"next", [&] {
                     std::string next = "[";
                     for (const auto& task : frontier) next += (next.size() > 1 ? ", " : "") + to_debug_string(task);
                     return next + "]";
                   }()});
    save_superstep_checkpoint(context, node_hold, state, frontier);
  }
}

// One superstep: hands the frontier's activations out, folds each result
// into the state as it comes, and gathers the next frontier. Its bodies are
// in superstep-inl.hpp.
template <class S>
class Scheduler<S>::Superstep {
 public:
  // `storage`: an empty list whose room the next frontier may use.
  Superstep(RunContext<S>& context, S& state, KeptHold& node_hold, std::vector<NodeTask> storage);

  // Returns the next frontier; throws the superstep's failure. The updates
  // of the frontier's Sends may be moved to their activations.
  std::vector<NodeTask> run(std::vector<NodeTask>& frontier);

 private:
  using Result = runtime::Completed<NodeResult>;

  const GraphNode<S>& node_for(const NodeTask& task) const;
  static bool reads_state_unchanged(const NodeTask& task);
  S input_for(const NodeTask& task) const;
  std::size_t announce(const std::string& name);
  static const BorrowingNode<S>* merging_node(const NodeTask& task, const BorrowingNode<S>* borrowing);
  static const BorrowingNode<S>* form_reader(const NodeTask& task, const BorrowingNode<S>* borrowing);
  void run_alone(const NodeTask& task);
  bool keep_hold_for(const BorrowingNode<S>* borrowing);
  void run_wide(std::vector<NodeTask>& frontier);
  void fold(Result& completed);
  bool take_own_update(NodeOutput& output);

  RunContext<S>& context_;
  const GraphDefinition<S>& graph_;
  S& state_;
  KeptHold& node_hold_;
  const std::uint64_t step_;
  std::vector<NodeTask> next_frontier_;
  std::optional<GraphError> first_error_;
  std::vector<const std::string*> task_names_;  // by activation index
  // The edges out of the node whose result was folded last (null: none):
  // the activations of a fan-out are of one node, and not looked up again.
  std::optional<std::string> edges_source_;
  const std::vector<Edge<S>>* edges_ = nullptr;
  bool wide_ = false;  // run by run_wide
  // What the merges of the superstep's own updates share (NodeUpdate::merge_into).
  std::shared_ptr<void> merge_memo_;
};

template <class S>
S CompiledGraph<S>::run(RunContext<S>& context, S state) const {
  Scheduler<S>::emit(context, GraphEvent{GraphEvent::GraphStart{context.thread_id}});
  std::vector<NodeTask> frontier;
  for (auto& name : Scheduler<S>::successors(*definition_, kStart, state)) {
    frontier.push_back(NodeTask::normal(std::move(name)));
  }
  S final_state = Scheduler<S>::run(context, std::move(frontier), std::move(state));
  Scheduler<S>::emit(context, GraphEvent{GraphEvent::GraphEnd{context.thread_id, context.step}});
  return final_state;
}

// Runs `body`, a run on this thread. When the caller's own token was
// cancelled, the run's nodes ended as cancelled: the caller sees its wait
// cancelled, as a wait of the kit would tell it, not a failed run.
template <class Body>
auto abandon_if_caller_cancelled(Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const GraphError& error) {
    const runtime::CancelToken& caller = runtime::current_cancel_token();
    if (error.graph_kind() == GraphErrorKind::kCancelled && caller.is_cancelled()) {
      throw runtime::Cancelled(caller.reason());
    }
    throw;
  }
}

template <class S>
S CompiledGraph<S>::invoke(S state, std::optional<std::string> thread_id) const {
  RunContext<S> context(*this, std::move(thread_id));
  return abandon_if_caller_cancelled([&] { return run(context, std::move(state)); });
}

template <class S>
void CompiledGraph<S>::stream_task(S state, std::optional<std::string> thread_id, EventSender events) const {
  std::exception_ptr failure;
  try {
    // Inside: a thread held elsewhere fails the stream as it fails invoke.
    RunContext<S> context(*this, std::move(thread_id));
    context.event_sender.emplace(std::move(events));
    try {
      run(context, std::move(state));
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
    events = std::move(*context.event_sender);
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  // After its last event, a failed run's stream carries the failure itself,
  // so that its reader learns what invoke would have said. It is sent once
  // this thread is done with it (its hold on the thread let go): from then
  // on the reader alone holds it.
  if (failure) (void)events.send(StreamItem::failure(std::move(failure)));
}

template <class S>
S CompiledGraph<S>::resume(std::string_view thread_id, const Json& update) const
  requires DecodableState<S>
{
  // Clang 14 instantiates this body with the class, constraint or not.
  if constexpr (DecodableState<S>) {
    return abandon_if_caller_cancelled([&] { return resume_here(std::string(thread_id), update); });
  } else {
    throw GraphError::other("the state type cannot be decoded");
  }
}

// The state of a thread's latest checkpoint, for resume; a failure names
// the thread and the checkpoint.
template <class S>
S decode_latest(std::string_view thread_id, const Checkpoint& latest) {
  try {
    return StateCodec<S>::decode(latest.state);
  } catch (const GraphError& error) {
    if (error.graph_kind() != GraphErrorKind::kStateDecode) throw;
    throw GraphError::state_decode(
        fmt::format("thread {}, latest checkpoint (step {}): {}", thread_id, latest.step, error.detail()));
  }
}

template <class S>
S CompiledGraph<S>::resume_here(const std::string& thread_id, const Json& update) const
  requires DecodableState<S>
{
  // Clang 14 instantiates this body with the class, constraint or not.
  if constexpr (DecodableState<S>) {
    // The context first: its hold keeps other runs of the thread from
    // storing past the checkpoint this one continues from.
    RunContext<S> context(*this, thread_id);
    auto latest = context.hold ? context.hold->latest() : checkpointer_->latest(thread_id);
    if (!latest) throw GraphError::checkpoint(fmt::format("no checkpoint for {}", thread_id));
    S state = definition_->reducer(decode_latest<S>(thread_id, *latest), update);

    std::vector<NodeTask> frontier;
    frontier.reserve(latest->next_nodes.size() + latest->pending_sends.size());
    for (auto& name : latest->next_nodes) frontier.push_back(NodeTask::normal(std::move(name)));
    for (auto& send : latest->pending_sends) {
      frontier.push_back(NodeTask::forked(std::move(send.node), std::move(send.update)));
    }

    context.resuming = true;
    // Numbered on from the thread's latest step, the history stays in order
    // and a step names one point of it.
    context.first_step = latest->step;
    Scheduler<S>::emit(context, GraphEvent{GraphEvent::GraphStart{context.thread_id}});
    S final_state = Scheduler<S>::run(context, std::move(frontier), std::move(state));
    Scheduler<S>::emit(context, GraphEvent{GraphEvent::GraphEnd{context.thread_id, context.step}});
    return final_state;
  } else {
    throw GraphError::other("the state type cannot be decoded");
  }
}

template <class S>
std::vector<HistoryEntry> CompiledGraph<S>::state_history(std::string_view thread_id) const
  requires DecodableState<S>
{
  // Clang 14 instantiates this body with the class, constraint or not.
  if constexpr (DecodableState<S>) {
    std::vector<HistoryEntry> history;
    HistoryReading reading;
    // `fields` gives its frontier's names and its interrupt.
    auto add = [&](std::uint64_t step, std::span<const std::uint8_t> state, Checkpoint& fields, std::uint64_t ts_ms) {
      if (!reading.takes(step)) return;
      try {
        history.push_back(HistoryEntry{std::string(thread_id), step,
                                       StateCodec<S>::to_json(StateCodec<S>::decode(state)),
                                       std::move(fields.next_nodes), std::move(fields.pending_interrupt), ts_ms});
      } catch (const GraphError& error) {
        reading.refused(error.detail());
      }
    };
    // A durable store's rows are decoded where its client holds them; the
    // in-memory store's checkpoints as they are.
    if (std::unique_ptr<StoredRows> rows = checkpointer_->list_rows(thread_id)) {
      Checkpoint fields;
      for (StoredRow row; rows->next(row);) {
        decode_frontier(row.frontier, fields);
        fields.pending_interrupt.reset();
        if (!row.interrupt.empty()) decode_interrupt(row.interrupt, fields);
        add(row.step, row.state, fields, row.ts_ms);
      }
    } else {
      for (Checkpoint& checkpoint : checkpointer_->list(thread_id)) {
        add(checkpoint.step, checkpoint.state, checkpoint, checkpoint.ts_ms);
      }
    }
    reading.check(thread_id);
    HistoryReading::sort(history);
    return history;
  } else {
    throw GraphError::other("the state type cannot be decoded");
  }
}

template <class S>
GraphNode<S> subgraph_node(std::shared_ptr<const CompiledGraph<S>> graph) {
  return [graph = std::move(graph)](S state) -> NodeOutput {
    std::optional<S> final_state;
    try {
      final_state.emplace(graph->invoke(std::move(state)));
    } catch (const GraphError& error) {
      throw GraphError::other(fmt::format("subgraph: {}", error.what()));
    }
    Json update;
    try {
      update = StateCodec<S>::to_json(*final_state);
    } catch (const std::exception& error) {
      throw GraphError::other(fmt::format("subgraph state serialize: {}", error.what()));
    }
    return NodeOutput::with_update(std::move(update));
  };
}

}  // namespace tarnwick::graph
