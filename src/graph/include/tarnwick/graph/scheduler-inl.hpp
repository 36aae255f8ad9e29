// The bodies of CompiledGraph<S>: the run entry, the superstep loop, node
// tasks, successor resolution, resume and the thread history. Include this in
// the one source file that instantiates CompiledGraph for a state type.
//
// How a run maps onto the concurrency kit:
//  - The loop runs on a runtime worker: invoke and resume called from any
//    other thread hand the run to one and wait for it.
//  - A superstep of a single activation calls its node on the loop's worker;
//    wider ones spawn node tasks into a TaskSet.
//  - The run owns its state; node tasks get copies. Results are taken from a
//    TaskSet in completion order and merged on the loop's thread, one at a
//    time, so the state needs no lock.
//  - At most max_parallel tasks are in flight: the loop takes a slot before it
//    spawns a task and frees it when it joins the task, so a wide fan-out
//    never queues more tasks (or threads) than that. The loop, not the task,
//    sends NodeStart when the task gets its slot; every event of a run thus
//    leaves from one thread, in one order.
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
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "tarnwick/graph/graph.hpp"
#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/channel.hpp"
#include "tarnwick/runtime/task_set.hpp"
#include "tarnwick/trace/trace.hpp"

namespace tarnwick::graph {

// One run's working context; a resumed run gets a new one.
template <class S>
struct RunContext {
  std::string thread_id;
  std::shared_ptr<const GraphDefinition<S>> graph;
  std::shared_ptr<Checkpointer> checkpointer;
  runtime::CancelToken cancel_token;        // new for every run: a child of the caller's token
  std::optional<EventSender> event_sender;  // streamed runs only
  std::uint64_t step = 0;                   // supersteps started in this run
  bool resuming = false;                    // skip the next interrupt-before test once

  RunContext(const CompiledGraph<S>& compiled, std::optional<std::string> given_thread_id)
      : thread_id(given_thread_id ? std::move(*given_thread_id) : fmt::format("t{}", checkpoint_now_ms())),
        graph(compiled.shared_definition()),
        checkpointer(compiled.checkpointer()),
        cancel_token(runtime::current_cancel_token().child()) {}
};

// What a node task hands back to the loop.
using NodeResult = std::variant<NodeOutput, GraphError>;

template <class S>
class Scheduler {
 public:
  // The superstep loop, from `frontier` until none is left.
  static S run(RunContext<S>& context, std::vector<NodeTask> frontier, S state);

  // The names after `name`: its edges in insertion order, static targets as
  // they are and each router's choice in order; duplicates and "__end__" kept.
  static std::vector<std::string> successors(const GraphDefinition<S>& graph, std::string_view name, const S& state);

  // Sends the event when the run is streamed; a receiver that is gone drops it.
  static void emit(RunContext<S>& context, GraphEvent event);

  // Calls a node under the run's token, inside its "node" span; the body of every node task.
  static NodeResult call_node(std::string_view name, std::uint64_t step, const GraphNode<S>& node, S input,
                              const runtime::CancelToken& cancel_token);

 private:
  static void remove_end_and_duplicates(std::vector<NodeTask>& frontier);
  static std::vector<NodeTask> run_superstep(RunContext<S>& context, std::uint64_t step,
                                             const std::vector<NodeTask>& frontier, S& state);
  static void save_checkpoint(RunContext<S>& context, std::uint64_t step, const S& state,
                              std::span<const NodeTask> frontier, std::optional<PendingInterrupt> interrupt);
};

template <class S>
std::vector<std::string> Scheduler<S>::successors(const GraphDefinition<S>& graph, std::string_view name,
                                                  const S& state) {
  std::vector<std::string> names;
  auto found = graph.edges.find(name);
  if (found == graph.edges.end()) return names;
  for (const auto& edge : found->second) {
    if (!edge.is_conditional()) {
      names.push_back(edge.target);
      continue;
    }
    for (auto& chosen : edge.router(state)) names.push_back(std::move(chosen));
  }
  return names;
}

template <class S>
void Scheduler<S>::emit(RunContext<S>& context, GraphEvent event) {
  if (!context.event_sender) return;
  // False means the receiver is gone: the event is dropped and the run goes on.
  (void)context.event_sender->send(std::move(event));
}

template <class S>
NodeResult Scheduler<S>::call_node(std::string_view name, std::uint64_t step, const GraphNode<S>& node, S input,
                                   const runtime::CancelToken& cancel_token) {
  if (cancel_token.is_cancelled()) return GraphError::cancelled();
  auto span = TARNWICK_SPAN(trace::Level::kInfo, "tarnwick_graph::scheduler", "node", {"name", name}, {"step", step});
  std::optional<NodeOutput> output;
  try {
    runtime::CancelScope scope(cancel_token);
    output.emplace(node(std::move(input)));
  } catch (const GraphError& error) {
    if (cancel_token.is_cancelled()) return GraphError::cancelled();
    return error;
  } catch (const core::Error& error) {
    if (cancel_token.is_cancelled()) return GraphError::cancelled();
    return GraphError::core(error);
  } catch (const runtime::Cancelled&) {
    return GraphError::cancelled();
  } catch (...) {
    if (cancel_token.is_cancelled()) return GraphError::cancelled();
    throw;  // an abnormal end: the loop reports it as a panicked node
  }
  // Cancellation wins over a result that arrived at the same time.
  if (cancel_token.is_cancelled()) return GraphError::cancelled();
  return std::move(*output);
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
void Scheduler<S>::save_checkpoint(RunContext<S>& context, std::uint64_t step, const S& state,
                                   std::span<const NodeTask> frontier, std::optional<PendingInterrupt> interrupt) {
  Checkpoint checkpoint;
  checkpoint.thread_id = context.thread_id;
  checkpoint.step = step;
  checkpoint.state = StateCodec<S>::encode(state);
  auto split = CompiledGraph<S>::next_nodes(frontier);
  checkpoint.next_nodes = std::move(split.next_nodes);
  checkpoint.pending_sends = std::move(split.pending_sends);
  checkpoint.pending_interrupt = std::move(interrupt);
  checkpoint.ts_ms = checkpoint_now_ms();
  context.checkpointer->put(std::move(checkpoint));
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
        save_checkpoint(context, context.step, state, frontier, PendingInterrupt{task.node, nullptr});
        emit(context, GraphEvent{GraphEvent::Interrupt{task.node, nullptr, context.step}});
        throw GraphError::interrupted(task.node);
      }
    }

    const std::uint64_t step = ++context.step;
    frontier = run_superstep(context, step, frontier, state);
    TARNWICK_DEBUG("tarnwick_graph::scheduler", "superstep done", {"step", step},
                   {"next", [&] {
                     std::string next = "[";
                     for (const auto& task : frontier) next += (next.size() > 1 ? ", " : "") + to_debug_string(task);
                     return next + "]";
                   }()});
    save_checkpoint(context, step, state, frontier, std::nullopt);
  }
}

template <class S>
std::vector<NodeTask> Scheduler<S>::run_superstep(RunContext<S>& context, std::uint64_t step,
                                                  const std::vector<NodeTask>& frontier, S& state) {
  const GraphDefinition<S>& graph = *context.graph;
  std::vector<NodeTask> next_frontier;
  std::optional<GraphError> first_error;
  std::vector<const std::string*> task_names;  // by task index
  task_names.reserve(frontier.size());

  // Handles one result completely (event, merge, successors, sends, the
  // interrupt-after test) before the next is taken.
  const auto fold = [&](runtime::Completed<NodeResult>& completed) {
    const std::string& name = *task_names[completed.index];
    std::optional<NodeResult> result;
    if (completed.outcome.has_value()) {
      result.emplace(std::move(completed.outcome).value());
    } else {
      std::string failure;
      try {
        std::rethrow_exception(completed.outcome.error());
      } catch (const runtime::Cancelled&) {
        result.emplace(GraphError::cancelled());  // cancelled before its body ran
      } catch (const std::exception& error) {
        failure = error.what();
      } catch (...) {
        failure = "unknown exception";
      }
      if (!result) {
        // The task ended abnormally: no event, no cancellation.
        TARNWICK_WARN("tarnwick_graph::scheduler", "node join error", {"error", failure});
        if (!first_error) first_error = GraphError::node_panicked(std::move(failure));
        return;
      }
    }

    if (auto* error = std::get_if<GraphError>(&*result)) {
      emit(context, GraphEvent{GraphEvent::NodeError{name, error->what(), step}});
      if (!first_error) first_error = std::move(*error);
      context.cancel_token.cancel();
      return;
    }

    auto& output = std::get<NodeOutput>(*result);
    // The update is copied into the event only when someone listens.
    if (context.event_sender) emit(context, GraphEvent{GraphEvent::NodeEnd{name, output.update, step}});
    if (!output.update.is_null()) state = graph.reducer(std::move(state), output.update);
    if (output.goto_nodes) {
      for (auto& target : *output.goto_nodes) next_frontier.push_back(NodeTask::normal(std::move(target)));
    } else {
      for (auto& target : successors(graph, name, state)) next_frontier.push_back(NodeTask::normal(std::move(target)));
    }
    for (auto& send : output.sends) {
      next_frontier.push_back(NodeTask::forked(std::move(send.goto_node), std::move(send.update)));
    }
    if (graph.interrupt_after.contains(name)) {
      save_checkpoint(context, step, state, next_frontier, PendingInterrupt{name, nullptr});
      emit(context, GraphEvent{GraphEvent::Interrupt{name, nullptr, step}});
      context.cancel_token.cancel();
      throw GraphError::interrupted(name);
    }
  };

  const auto input_for = [&](const NodeTask& task) -> S {
    if (task.is_forked() && !task.override_update.is_null()) return graph.reducer(state, task.override_update);
    return state;
  };
  const auto node_for = [&](const NodeTask& task) -> const GraphNode<S>& {
    auto found = graph.nodes.find(task.node);
    if (found == graph.nodes.end()) throw GraphError::unknown_node(task.node);
    return found->second;
  };

  // A superstep of one activation, on a runtime worker, calls its node right
  // here: a task would only add a hand-off to another thread and back, and
  // with nothing to run beside it there is no order of completion to keep.
  if (frontier.size() == 1 && runtime::on_runtime_thread()) {
    const auto& node = node_for(frontier.front());
    S input = input_for(frontier.front());
    task_names.push_back(&frontier.front().node);
    emit(context, GraphEvent{GraphEvent::NodeStart{frontier.front().node, step}});
    runtime::Completed<NodeResult> completed{
        0, runtime::capture_outcome([&] { return call_node(frontier.front().node, step, node, std::move(input), context.cancel_token); })};
    fold(completed);
    if (first_error) throw std::move(*first_error);
    return next_frontier;
  }

  // Wider supersteps hand their activations to runner tasks through a
  // queue, at most `max_parallel` activations out at a time. One runner takes
  // them in turn while they finish quickly: a task per activation would cost
  // a hand-off to another thread each, and quick Python nodes would only take
  // turns on the interpreter lock. Another runner joins whenever no result
  // has come for a while and activations are still queued, so nodes that
  // block (or give the lock up) still run side by side, up to one runner per
  // activation out.
  struct Activation {
    std::size_t index;
    const GraphNode<S>* node;
    S input;
    std::string name;  // owned: a runner may outlive the frontier
  };
  struct RunnerQueue {
    std::mutex mutex;
    std::deque<Activation> queued;  // guarded by mutex
    std::size_t runners = 0;        // guarded by mutex: runners not yet ending
    std::atomic<std::size_t> queued_count{0};  // queued.size(), readable without the mutex
    std::atomic<std::size_t> sent{0};          // results sent, readable without the mutex
  };
  using Result = runtime::Completed<NodeResult>;
  static constexpr int kRunnerLingerSpins = 2000;
  const auto pause = [] {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  };
  auto queue = std::make_shared<RunnerQueue>();
  auto [results, received_results] = runtime::unbounded_channel<Result>();
  runtime::TaskSet<bool> runners;  // their tokens are cancelled when the superstep ends
  // The runner keeps the definition alive: an aborted runner may outlive the run.
  const auto add_runner = [&] {
    runners.spawn([definition = context.graph, queue, results, token = context.cancel_token, pause, step]() mutable {
      for (;;) {
        std::optional<Activation> activation;
        {
          std::lock_guard lock(queue->mutex);
          if (queue->queued.empty()) {
            --queue->runners;
            return true;
          }
          activation.emplace(std::move(queue->queued.front()));
          queue->queued.pop_front();
          queue->queued_count.store(queue->queued.size(), std::memory_order_relaxed);
        }
        const runtime::CancelToken& runner_token = runtime::current_cancel_token();
        Result result{activation->index, runner_token.is_cancelled()
                                             ? runtime::Outcome<NodeResult>::failure(std::make_exception_ptr(
                                                   runtime::Cancelled(runner_token.reason())))
                                             : runtime::capture_outcome([&] {
                                                 return call_node(activation->name, step, *activation->node,
                                                                  std::move(activation->input),
                                                                  token);
                                               })};
        (void)results.try_send(result);
        queue->sent.fetch_add(1, std::memory_order_release);
        // The loop queues the next activation as soon as it has taken this
        // result: waiting a moment for it is cheaper than a new runner.
        for (int spin = 0; spin < kRunnerLingerSpins && queue->queued_count.load(std::memory_order_relaxed) == 0;
             ++spin) {
          pause();
        }
      }
    });
  };
  // Queues one activation, and starts a runner when none is left to take it.
  const auto start = [&](Activation activation, const std::string* name) {
    activation.index = task_names.size();
    emit(context, GraphEvent{GraphEvent::NodeStart{*name, step}});
    task_names.push_back(name);
    bool needs_runner = false;
    {
      std::lock_guard lock(queue->mutex);
      queue->queued.push_back(std::move(activation));
      queue->queued_count.store(queue->queued.size(), std::memory_order_relaxed);
      needs_runner = queue->runners == 0;
      if (needs_runner) ++queue->runners;
    }
    if (needs_runner) add_runner();
  };

  std::deque<std::pair<Activation, const std::string*>> waiting;  // still waiting for a slot, in frontier order
  std::uint64_t in_flight = 0;
  for (const auto& task : frontier) {
    Activation activation{0, &node_for(task), input_for(task), task.node};
    if (in_flight < graph.max_parallel) {
      start(std::move(activation), &task.node);
      ++in_flight;
    } else {
      waiting.emplace_back(std::move(activation), &task.node);
    }
  }
  // How long queued activations wait for a result before another runner joins.
  constexpr auto kRunnerPatience = std::chrono::microseconds(100);
  constexpr int kResultSpins = 1000;
  std::size_t received_count = 0;
  while (in_flight > 0) {
    bool is_queue_waiting = false;
    {
      std::lock_guard lock(queue->mutex);
      is_queue_waiting = !queue->queued.empty() && queue->runners < in_flight;
    }
    // A result about to come is cheaper to spin for than to be woken by.
    for (int spin = 0; spin < kResultSpins && queue->sent.load(std::memory_order_acquire) == received_count; ++spin) {
      pause();
    }
    runtime::Received<Result> received = received_results.recv(
        is_queue_waiting ? runtime::Deadline::after(kRunnerPatience) : runtime::Deadline::never());
    if (received.status == runtime::RecvStatus::kTimedOut) {
      bool needs_runner = false;
      {
        std::lock_guard lock(queue->mutex);
        needs_runner = !queue->queued.empty() && queue->runners < in_flight;
        if (needs_runner) ++queue->runners;
      }
      if (needs_runner) add_runner();
      continue;
    }
    if (received.status != runtime::RecvStatus::kValue) break;  // the loop holds a sender: never closed
    ++received_count;
    --in_flight;
    fold(*received.value);
    // The joined activation's slot goes to the first one still waiting.
    if (!waiting.empty()) {
      start(std::move(waiting.front().first), waiting.front().second);
      waiting.pop_front();
      ++in_flight;
    }
  }
  if (first_error) throw std::move(*first_error);
  return next_frontier;
}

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

// Runs `body` on a runtime worker: here when this thread is one, otherwise as
// a task whose result the caller waits for. A graph's loop always runs on a
// worker, so that its nodes do too (a Python node then never finds the
// caller's own event loop running on its thread) and a superstep of one node
// can call it without a hand-off. The task owns everything it uses: a caller
// that stops waiting (cancelled) leaves it nothing dangling.
template <class Body>
auto on_runtime_worker(Body body) {
  if (runtime::on_runtime_thread()) return body();
  return runtime::spawn(std::move(body)).get();
}

template <class S>
S CompiledGraph<S>::invoke(S state, std::optional<std::string> thread_id) const {
  return on_runtime_worker([self = this->shared_from_this(), state = std::move(state),
                            thread_id = std::move(thread_id)]() mutable {
    RunContext<S> context(*self, std::move(thread_id));
    return self->run(context, std::move(state));
  });
}

template <class S>
void CompiledGraph<S>::stream_task(S state, std::optional<std::string> thread_id, EventSender events) const {
  RunContext<S> context(*this, std::move(thread_id));
  context.event_sender.emplace(std::move(events));
  try {
    run(context, std::move(state));
  } catch (const std::exception&) {
    // A failed streamed run ends its stream without GraphEnd and without an
    // error item: the events already sent are all the consumer learns.
  }
}

template <class S>
S CompiledGraph<S>::resume(std::string_view thread_id, const Json& update) const
  requires requires(const StateBytes& bytes) { StateCodec<S>::decode(bytes); }
{
  return on_runtime_worker([self = this->shared_from_this(), thread_id = std::string(thread_id), update]() {
    return self->resume_here(thread_id, update);
  });
}

template <class S>
S CompiledGraph<S>::resume_here(const std::string& thread_id, const Json& update) const
  requires requires(const StateBytes& bytes) { StateCodec<S>::decode(bytes); }
{
  auto latest = checkpointer_->latest(thread_id);
  if (!latest) throw GraphError::checkpoint(fmt::format("no checkpoint for {}", thread_id));
  S state = definition_->reducer(StateCodec<S>::decode(latest->state), update);

  std::vector<NodeTask> frontier;
  frontier.reserve(latest->next_nodes.size() + latest->pending_sends.size());
  for (auto& name : latest->next_nodes) frontier.push_back(NodeTask::normal(std::move(name)));
  for (auto& send : latest->pending_sends) {
    frontier.push_back(NodeTask::forked(std::move(send.node), std::move(send.update)));
  }

  RunContext<S> context(*this, thread_id);
  context.resuming = true;
  Scheduler<S>::emit(context, GraphEvent{GraphEvent::GraphStart{context.thread_id}});
  S final_state = Scheduler<S>::run(context, std::move(frontier), std::move(state));
  Scheduler<S>::emit(context, GraphEvent{GraphEvent::GraphEnd{context.thread_id, context.step}});
  return final_state;
}

template <class S>
std::vector<HistoryEntry> CompiledGraph<S>::state_history(std::string_view thread_id) const
  requires requires(const StateBytes& bytes) { StateCodec<S>::decode(bytes); }
{
  auto checkpoints = checkpointer_->list(thread_id);
  std::stable_sort(checkpoints.begin(), checkpoints.end(),
                   [](const Checkpoint& left, const Checkpoint& right) { return left.step < right.step; });
  std::vector<HistoryEntry> history;
  history.reserve(checkpoints.size());
  for (auto& checkpoint : checkpoints) {
    Json state;
    try {
      state = StateCodec<S>::to_json(StateCodec<S>::decode(checkpoint.state));
    } catch (const GraphError& error) {
      throw GraphError::checkpoint(fmt::format("decode state: {}", error.detail()));
    }
    history.push_back(HistoryEntry{std::move(checkpoint.thread_id), checkpoint.step, std::move(state),
                                   std::move(checkpoint.next_nodes), std::move(checkpoint.pending_interrupt),
                                   checkpoint.ts_ms});
  }
  return history;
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
