// The bodies of Scheduler<S>::Superstep: one superstep of the loop, a single
// activation run on the loop's thread, a wide superstep's hand-out to a
// RunnerPool, and the fold of each result into the state. Include this only
// in the one source file per state type that instantiates the engine
// (json_state.cpp, agent_state.cpp).
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "runner_pool.hpp"
#include "scheduler-inl.hpp"

namespace tarnwick::graph {

template <class S>
Scheduler<S>::Superstep::Superstep(RunContext<S>& context, S& state, KeptHold& node_hold,
                                   std::vector<NodeTask> storage)
    : context_(context),
      graph_(*context.graph),
      state_(state),
      node_hold_(node_hold),
      step_(context.step_number()),
      next_frontier_(std::move(storage)) {}

template <class S>
std::vector<NodeTask> Scheduler<S>::Superstep::run(std::vector<NodeTask>& frontier) {
  task_names_.reserve(frontier.size());
  // A superstep of one activation calls its node right here: a task would
  // only add a hand-off to another thread and back, and with nothing to run
  // beside it there is no order of completion to keep.
  if (frontier.size() == 1) {
    run_alone(frontier.front());
  } else {
    // Many results change the state: no call continues from the one before.
    node_hold_.continues = false;
    wide_ = true;
    run_wide(frontier);
  }
  if (first_error_) throw std::move(*first_error_);
  return std::move(next_frontier_);
}

template <class S>
const GraphNode<S>& Scheduler<S>::Superstep::node_for(const NodeTask& task) const {
  auto found = graph_.nodes.find(task.node);
  if (found == graph_.nodes.end()) throw GraphError::unknown_node(task.node);
  return found->second;
}

// Whether the task runs on the state as the superstep began: every task
// but a Send that carries a state update of its own (its update, or its
// form of it alone once the update went to a checkpoint).
template <class S>
bool Scheduler<S>::Superstep::reads_state_unchanged(const NodeTask& task) {
  return !task.is_forked() || (task.override_update.is_null() && !task.update_form);
}

template <class S>
S Scheduler<S>::Superstep::input_for(const NodeTask& task) const {
  if (!reads_state_unchanged(task)) return graph_.reducer(state_, task.override_update);
  return state_;
}

// Announces an activation and gives it the next index.
template <class S>
std::size_t Scheduler<S>::Superstep::announce(const std::string& name) {
  // The event is made only when someone listens.
  if (context_.event_sender) emit(context_, GraphEvent{GraphEvent::NodeStart{name, step_}});
  task_names_.push_back(&name);
  return task_names_.size() - 1;
}

// The BorrowingNode that merges a Send's update itself, when the task's
// node is one (`borrowing`, as_borrowing of it) and `task` is such a Send.
template <class S>
const BorrowingNode<S>* Scheduler<S>::Superstep::merging_node(const NodeTask& task,
                                                              const BorrowingNode<S>* borrowing) {
  if (reads_state_unchanged(task)) return nullptr;
  return borrowing != nullptr && borrowing->read_with_update ? borrowing : nullptr;
}

// The BorrowingNode that reads a Send's update in its sender's form, when
// `task` carries one and its node (`borrowing`, as_borrowing of it) reads it.
template <class S>
const BorrowingNode<S>* Scheduler<S>::Superstep::form_reader(const NodeTask& task, const BorrowingNode<S>* borrowing) {
  if (!task.is_forked() || !task.update_form) return nullptr;
  return borrowing != nullptr && borrowing->read_shared_form ? borrowing : nullptr;
}

// The state stays as it is until the node returns: a node that only reads
// it is lent it (with a Send's update, when the node merges that itself).
template <class S>
void Scheduler<S>::Superstep::run_alone(const NodeTask& task) {
  const auto& node = node_for(task);
  const BorrowingNode<S>* const node_borrowing = as_borrowing(node);
  const bool continues = keep_hold_for(node_borrowing) && node_hold_.continues;
  node_hold_.continues = false;
  const BorrowingNode<S>* borrowing = reads_state_unchanged(task) ? node_borrowing : nullptr;
  const BorrowingNode<S>* from_form = form_reader(task, node_borrowing);
  const BorrowingNode<S>* merging = from_form ? nullptr : merging_node(task, node_borrowing);
  const BorrowingNode<S>* held = borrowing && borrowing->read_held && node_hold_.hold ? borrowing : nullptr;
  std::optional<S> input;
  if (!borrowing && !merging && !from_form) input.emplace(input_for(task));
  std::shared_ptr<void> kept;  // the slot of a superstep of one activation
  Result completed{announce(task.node), call_node(task.node, step_, context_.cancel_token, [&] {
                     if (held) return held->read_held(state_, node_hold_.hold.get(), continues);
                     if (borrowing) return borrowing->read(state_);
                     if (from_form) return from_form->read_shared_form(state_, task.update_form.get(), kept);
                     if (merging) return merging->read_with_update(state_, task.override_update);
                     return node(std::move(*input));
                   })};
  fold(completed);
  // Only this result changed the state (a failure ends the run).
  node_hold_.continues = held != nullptr;
}

// Takes the node's hold ahead, or keeps the one held, when the node offers
// one; lets go of it otherwise. A streamed run holds none: its events may
// wait for a reader that needs what the hold keeps. Returns whether the
// hold was kept from the superstep before.
template <class S>
bool Scheduler<S>::Superstep::keep_hold_for(const BorrowingNode<S>* borrowing) {
  if (context_.event_sender) {
    node_hold_.reset();
    return false;
  }
  return keep_node_hold(node_hold_, borrowing);
}

// Handles one result completely (event, merge, successors, sends, the
// interrupt-after test) before the next is taken.
template <class S>
void Scheduler<S>::Superstep::fold(Result& completed) {
  const std::string& name = *task_names_[completed.index];
  std::optional<NodeResult> made;
  NodeResult* const result = take_node_result(completed, made, first_error_);
  if (result == nullptr) return;

  const auto fail = [&](GraphError& error) {
    emit(context_, GraphEvent{GraphEvent::NodeError{name, error.what(), step_}});
    if (!first_error_) first_error_ = std::move(error);
    context_.cancel_token.cancel();
  };
  if (auto* error = std::get_if<GraphError>(&*result)) return fail(*error);

  auto& output = std::get<NodeOutput>(*result);
  bool is_merged = false;
  if (output.own_update) {
    try {
      is_merged = take_own_update(output);
    } catch (GraphError& error) {
      return fail(error);
    }
  }
  // The update is copied into the event only when someone listens.
  if (context_.event_sender) emit(context_, GraphEvent{GraphEvent::NodeEnd{name, output.update, step_}});
  if (!is_merged && !output.update.is_null()) state_ = graph_.reducer(std::move(state_), output.update);
  if (output.goto_nodes) {
    for (auto& target : *output.goto_nodes) next_frontier_.push_back(NodeTask::normal(std::move(target)));
  } else {
    if (edges_source_ != name) {
      auto found = graph_.edges.find(name);
      edges_ = found == graph_.edges.end() ? nullptr : &found->second;
      edges_source_ = name;
    }
    if (edges_ != nullptr) {
      for_each_target(*edges_, name, state_,
                      [&](std::string target) { next_frontier_.push_back(NodeTask::normal(std::move(target))); });
    }
  }
  // Room for a wide fan-out at once, growing as push_back would.
  if (const std::size_t needed = next_frontier_.size() + output.sends.size(); needed > next_frontier_.capacity()) {
    next_frontier_.reserve(std::max(needed, 2 * next_frontier_.capacity()));
  }
  for (auto& send : output.sends) {
    // Made in place, as NodeTask::forked makes it: a fan-out adds a task
    // per activation.
    next_frontier_.emplace_back(NodeTask{NodeTask::Kind::kForked, std::move(send.goto_node), std::move(send.update),
                                         std::move(send.update_form)});
  }
  if (!graph_.interrupt_after.empty() && graph_.interrupt_after.contains(name)) {
    save_checkpoint(context_, node_hold_, step_, state_, next_frontier_, PendingInterrupt{name, nullptr});
    emit(context_, GraphEvent{GraphEvent::Interrupt{name, nullptr, step_}});
    context_.cancel_token.cancel();
    throw GraphError::interrupted(name);
  }
}

// Merges an update that the node handed over in its own form straight
// into a JSON state, when nobody listens for it and the graph merges by the
// JSON state's rule; makes it the output's JSON update otherwise. Returns
// whether it merged. Throws GraphError, the node's failure.
template <class S>
bool Scheduler<S>::Superstep::take_own_update(NodeOutput& output) {
  const std::shared_ptr<NodeUpdate> own = std::move(output.own_update);
  if constexpr (std::is_same_v<S, Json>) {
    const auto* reducer = graph_.reducer.template target<Json (*)(Json, const Json&)>();
    const bool merges_as_json = reducer != nullptr && *reducer == &json_state_reducer;
    if (!context_.event_sender && merges_as_json && state_.is_object()) {
      // A wide superstep's merges share a memo; a single one has none to share.
      own->merge_into(state_, wide_ ? &merge_memo_ : nullptr);
      return true;
    }
  }
  output.update = own->to_json();
  return false;
}

// At most max_parallel activations out at a time; the slot of each result
// taken goes to the first activation still waiting, in frontier order.
// Every input is the state as the superstep began, and every name is
// checked before the first node runs. The state changes as results are
// folded in, so the superstep keeps one copy of it as it began: nodes that
// only read it share that copy, the others' inputs are made from it when
// they are handed out.
template <class S>
void Scheduler<S>::Superstep::run_wide(std::vector<NodeTask>& frontier) {
  // The definition's entries (their names live as long as the runners),
  // each with its BorrowingNode, if any.
  struct Target {
    const typename NameMap<GraphNode<S>>::value_type* entry;
    const BorrowingNode<S>* borrowing;
  };
  std::vector<Target> nodes;
  nodes.reserve(frontier.size());
  for (const auto& task : frontier) {
    // A fan-out's activations are of one node: looked up once.
    if (!nodes.empty() && nodes.back().entry->first == task.node) {
      nodes.push_back(nodes.back());
      continue;
    }
    auto found = graph_.nodes.find(task.node);
    if (found == graph_.nodes.end()) throw GraphError::unknown_node(task.node);
    nodes.push_back(Target{&*found, as_borrowing(found->second)});
  }
  const auto at_start = std::make_shared<StateAtStart<S>>(state_);
  const auto input_at_start = [&](NodeTask& task, const BorrowingNode<S>* borrowing) {
    using Lent = std::in_place_type_t<LentWithUpdate<S>>;
    if (form_reader(task, borrowing)) {
      return NodeInput<S>(Lent(), LentWithUpdate<S>{at_start.get(), nullptr, std::move(task.update_form)});
    }
    if (merging_node(task, borrowing)) return NodeInput<S>(Lent(), LentWithUpdate<S>{at_start.get(), std::move(task.override_update)});
    if (!reads_state_unchanged(task)) return NodeInput<S>(graph_.reducer(at_start->state, task.override_update));
    if (borrowing != nullptr) return NodeInput<S>(static_cast<const StateAtStart<S>*>(at_start.get()));
    return NodeInput<S>(at_start->state);
  };

  // A thread that runs nodes of a wide superstep cannot leave while one of
  // them blocks outside the kit. A runtime worker's run is a nested one
  // (a subgraph, a node's own call) that its caller may abandon (a dropped
  // stream, a failed sibling): its loop only waits, free to leave at once.
  // The thread of an outside caller runs nodes alongside the runners.
  const bool runs_here = !runtime::on_runtime_thread();
  // The activations this thread runs keep the hold from one to the next, as
  // single ones do. A loop that only waits, or a streamed run, keeps none:
  // runners may need what the hold keeps.
  KeptHold* const hold = runs_here && !context_.event_sender ? &node_hold_ : nullptr;
  if (hold == nullptr) node_hold_.reset();
  RunnerPool<S> runners(context_.graph, context_.cancel_token, step_, frontier.size(), runs_here, at_start, hold);
  std::size_t next_waiting = 0;
  const auto hand_out = [&] {
    const std::size_t index = next_waiting++;
    NodeTask& task = frontier[index];
    const Target& target = nodes[index];
    // The input made first, in its slot; announced only once it is made
    // (the index announce gives is the next one).
    runners.submit(task_names_.size(), target.entry->first, target.entry->second, target.borrowing, [&] {
      NodeInput<S> input = input_at_start(task, target.borrowing);
      announce(task.node);
      return input;
    });
  };
  while (next_waiting < frontier.size() && runners.out() < graph_.max_parallel) hand_out();
  while (runners.out() > 0) {
    runners.next([&](Result& completed) { fold(completed); });
    // A held interpreter lock runs the thread's signal handlers in the next node itself.
    if (!node_hold_.hold) attend_to_ticker();
    if (next_waiting < frontier.size()) hand_out();
  }
}

}  // namespace tarnwick::graph
