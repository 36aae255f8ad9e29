// The runners of one wide superstep: the activations that the loop hands
// out, the tasks that call their nodes, and the results in completion order.
// Private to the graph component.
//
// Where the loop may run nodes itself (see Scheduler), its own thread is the
// first runner: while activations wait it runs them rather than sleeping
// until another thread has run them (a hand-off and a wake-up each, and quick
// Python nodes would only take turns on the interpreter lock). Elsewhere the
// first activation brings a runner task, which takes activations in turn.
// More runners join when work waits untaken: the process's watcher
// (runner_watch.hpp) looks every kLookInterval, and when activations waited
// that long with none taken, one more runner joins, up to one per activation
// waiting. Nodes may block where the runtime cannot see (a plain sleep,
// blocking I/O, a foreign lock, a Python time.sleep), so the runners it
// brings start at once on a thread of their own (spawn_now), never waiting
// for a free worker. Parallel nodes thus overlap up to the number handed
// out, and siblings that wait for each other never stall, whatever the
// number of cores. With stackful tasks on, the runners of work done for an
// event loop are stackful tasks that take a free worker instead: a thread
// each would cap the runs in flight, and their nodes' waits (a coroutine on
// the loop) leave the thread; siblings that block outside the kit waiting
// for each other then need a free worker as plain tasks do.
#pragma once

#include "tarnwick/runtime/forced_unwind.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "node_hold.hpp"
#include "runner_watch.hpp"
#include "tarnwick/graph/definition.hpp"
#include "tarnwick/graph/error.hpp"
#include "tarnwick/graph/json_state.hpp"
#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/channel.hpp"
#include "tarnwick/runtime/delegated_wait.hpp"
#include "tarnwick/runtime/runtime.hpp"
#include "tarnwick/runtime/sleep.hpp"
#include "tarnwick/runtime/spin.hpp"
#include "tarnwick/runtime/task_set.hpp"
#include "tarnwick/trace/trace.hpp"

namespace tarnwick::graph {

// What a node task hands back to the loop.
using NodeResult = std::variant<NodeOutput, GraphError>;

// The result of a finished node task: the task's own, where it has one, read
// where it is (a node's output is moved often enough on its way to the
// fold), else one made in `made`; null for a task that ended abnormally
// (recorded in `first_failure` unless one came first: no event, no
// cancellation). Alike for every state type, so compiled once
// (scheduler.cpp).
NodeResult* take_node_result(runtime::Completed<NodeResult>& completed, std::optional<NodeResult>& made,
                             std::optional<GraphError>& first_failure);

// The superstep's state as it began, which its activations share, and the
// slot that those lent it with a Send's update share (BorrowingNode's
// read_shared_with_update), dropped with the superstep's RunnerPool (its
// last runner, where one outlives the pool).
template <class S>
struct StateAtStart {
  explicit StateAtStart(const S& state_in) : state(state_in) {}
  const S state;
  std::shared_ptr<void> kept;  // guarded by the nodes that use it
};

// The superstep's state lent with a Send's update, for a BorrowingNode that
// merges the two itself: the update, or its sender's form of it (`form`,
// then read_shared_form) where the node reads that.
template <class S>
struct LentWithUpdate {
  StateAtStart<S>* at_start;  // the pool's (RunnerPool), which outlives the inputs
  Json update;
  std::shared_ptr<const void> form = {};
};

// The state a node task is called with: its own copy, or, for a
// BorrowingNode, the superstep's state shared by every activation that reads
// it unchanged (one copy per superstep instead of one per activation), or
// shared and lent with a Send's update. A shared state is the pool's, as
// for a lent one.
template <class S>
using NodeInput = std::variant<S, const StateAtStart<S>*, LentWithUpdate<S>>;

// Calls `node` on `input`; `borrowing` is as_borrowing(node), found once per
// node of a superstep rather than per activation. REQUIRES: a shared input
// only for a BorrowingNode, a lent update only for one with
// read_with_update, a lent form only for one with read_shared_form.
template <class S>
NodeOutput call_on_input(const GraphNode<S>& node, const BorrowingNode<S>* borrowing_node, NodeInput<S>& input) {
  if (auto* shared = std::get_if<const StateAtStart<S>*>(&input)) return borrowing_node->read((*shared)->state);
  if (auto* lent = std::get_if<LentWithUpdate<S>>(&input)) {
    const BorrowingNode<S>& borrowing = *borrowing_node;
    if (lent->form) return borrowing.read_shared_form(lent->at_start->state, lent->form.get(), lent->at_start->kept);
    // Done with once the node returns: a fan-out lets go of one such
    // update per activation. Emptied on the way out, after the output is
    // made where the caller wants it.
    struct UpdateDone {
      Json& update;
      ~UpdateDone() { empty_shallow_json(update); }
    } done{lent->update};
    if (borrowing.read_shared_with_update) {
      return borrowing.read_shared_with_update(lent->at_start->state, lent->update, lent->at_start->kept);
    }
    return borrowing.read_with_update(lent->at_start->state, lent->update);
  }
  return node(std::move(std::get<S>(input)));
}

// Runs `call` (which calls a node) under the run's token, inside the node's
// "node" span, into `result`. A failure of the node is its result; anything
// but a graph, core or cancellation failure escapes (the loop reports it as
// a panicked node). Cancellation wins over a result that arrived at the same
// time.
template <class Call>
void call_node_into(NodeResult& result, std::string_view name, std::uint64_t step,
                    const runtime::CancelToken& cancel_token, Call&& call) {
  if (cancel_token.is_cancelled()) {
    result = GraphError::cancelled();
    return;
  }
  auto span = TARNWICK_SPAN(trace::Level::kInfo, "tarnwick_graph::scheduler", "node", {"name", name}, {"step", step});
  try {
    runtime::CancelScope scope(cancel_token);
    result.emplace<NodeOutput>(call());
  } catch (const GraphError& error) {
    result = cancel_token.is_cancelled() ? GraphError::cancelled() : error;
    return;
  } catch (const core::Error& error) {
    result = cancel_token.is_cancelled() ? GraphError::cancelled() : GraphError::core(error);
    return;
  } catch (const runtime::Cancelled&) {
    result = GraphError::cancelled();
    return;
  } catch (...) {
    if (!cancel_token.is_cancelled()) throw;
    result = GraphError::cancelled();
    return;
  }
  if (cancel_token.is_cancelled()) result = GraphError::cancelled();
}

// call_node_into's result as runtime::capture_outcome would capture it: an
// exception that escapes is the outcome's. One outcome, the node's output
// made in it and handed back as it is: a node's output is moved often
// enough on its way to the fold.
template <class Call>
runtime::Outcome<NodeResult> call_node(std::string_view name, std::uint64_t step,
                                       const runtime::CancelToken& cancel_token, Call&& call) {
  using Outcome = runtime::Outcome<NodeResult>;
  Outcome outcome = Outcome::success();
  try {
    call_node_into(outcome.value(), name, step, cancel_token, std::forward<Call>(call));
  } catch (tarnwick::runtime::ForcedUnwind&) {
    // A thread being torn down (pthread_exit) must keep unwinding.
    throw;
  } catch (...) {
    if (tarnwick::runtime::forced_unwind_caught()) throw;
    outcome = Outcome::failure(std::current_exception());
  }
  return outcome;
}

// One thread (the loop's) submits and takes results; runners run anywhere.
// Dropping the pool cancels its runners; one that is inside a node when the
// pool goes finishes that call, with the run's token cancelled.
// The activations wait in a fixed row of slots, one per activation the pool
// is made for, handed out in the order submitted: the loop fills the next
// slot and publishes it with a counter, and whoever takes one claims it with
// another, without a lock (a wide superstep hands out and takes an
// activation per node call). The mutex guards only the runners' comings and
// goings.
template <class S>
class RunnerPool {
 public:
  using Result = runtime::Completed<NodeResult>;

  // Nodes are called under `node_token`, in superstep `step`. The runners
  // keep `definition` (and with it the nodes) alive: an abandoned runner may
  // outlive the run.
  // With `runs_here`, next() runs waiting activations on the loop's thread;
  // with `hold` too (the loop's, kept beyond the pool), those keep the
  // nodes' hold from one to the next (keep_node_hold) while no runner is at
  // work, letting it go before this thread waits for a runner: runners would
  // queue for what it keeps.
  // At most `activations` are submitted. The inputs that share or lend the
  // superstep's state point into `at_start`, which the pool keeps for them.
  RunnerPool(std::shared_ptr<const GraphDefinition<S>> definition, runtime::CancelToken node_token,
             std::uint64_t step, std::size_t activations, bool runs_here,
             std::shared_ptr<StateAtStart<S>> at_start, KeptHold* hold = nullptr)
      : RunnerPool(std::move(definition), std::move(node_token), step, activations, runs_here, std::move(at_start),
                   runtime::unbounded_channel<Result>()) {
    hold_ = runs_here ? hold : nullptr;
  }

  ~RunnerPool();

  RunnerPool(const RunnerPool&) = delete;
  RunnerPool& operator=(const RunnerPool&) = delete;

  // Queues the activation `index` of `node` (named `name`) on the input
  // that `make_input()` returns, made in its slot; has the watcher look
  // after the pool from the first one on, and brings a runner when the loop
  // runs none itself and no runner is left to take it. `node` and `name`
  // (its key) belong to the definition; `borrowing` is as_borrowing(node).
  template <class MakeInput>
  void submit(std::size_t index, const std::string& name, const GraphNode<S>& node,
              const BorrowingNode<S>* borrowing, MakeInput&& make_input);

  // Activations submitted and not yet handed over by next().
  std::size_t out() const noexcept { return out_; }

  // Hands the next result to `take(Result&)`, in completion order: one that
  // a runner finished, else a waiting activation run here, else the next
  // runner result to come. Handed over where it was made rather than
  // returned: a node's output is moved often enough on its way to the fold.
  // REQUIRES: out() > 0.
  template <class Take>
  void next(Take&& take);

 private:
  struct Activation {
    template <class MakeInput>
    Activation(std::size_t index_in, const std::string* name_in, const GraphNode<S>* node_in,
               const BorrowingNode<S>* borrowing_in, MakeInput& make_input)
        : index(index_in), name(name_in), node(node_in), borrowing(borrowing_in), input(make_input()) {}

    std::size_t index;
    const std::string* name;  // the definition's: a runner may outlive the frontier
    const GraphNode<S>* node;
    const BorrowingNode<S>* borrowing;  // as_borrowing(*node)
    NodeInput<S> input;
  };

  // What the loop, the runners and the watcher share.
  struct Shared final : WatchedSuperstep, std::enable_shared_from_this<Shared> {
    Shared(std::shared_ptr<const GraphDefinition<S>> definition_in, runtime::CancelToken node_token_in,
           std::uint64_t step_in, std::size_t activations, bool runs_here_in,
           std::shared_ptr<StateAtStart<S>> at_start_in, runtime::Sender<Result> results_in)
        : definition(std::move(definition_in)),
          node_token(std::move(node_token_in)),
          step(step_in),
          runs_here(runs_here_in),
          results(std::move(results_in)),
          at_start(std::move(at_start_in)),
          slots(std::make_unique<std::optional<Activation>[]>(activations)) {}

    // How many activations wait untaken. Claimed is read first: it never
    // passes what was published before it.
    std::size_t waiting() const noexcept {
      const std::size_t claimed_now = claimed.load(std::memory_order_relaxed);
      return published.load(std::memory_order_acquire) - claimed_now;
    }

    // Looks (every kLookInterval, less often while nothing waits) whether
    // activations waited a whole look with none taken, and then brings one
    // more runner, unless enough are on their way. Where the loop's thread
    // runs activations, only when it stayed inside one node for that look:
    // a loop merely held up (descheduled on a busy machine) gains nothing
    // from a runner, which with Python nodes would only contend for the
    // interpreter lock. Nor while one of the pool's threads waits for the
    // interpreter lock (or the like): it is taken, and a runner would only
    // queue for it too.
    void look() override;

    // Whether one of the pool's threads waits for the shared lock now or
    // waited for it since the last look. REQUIRES: mutex held.
    bool is_lock_awaited();

    const std::shared_ptr<const GraphDefinition<S>> definition;
    const runtime::CancelToken node_token;
    const std::uint64_t step;
    const bool runs_here;
    // Held here, the channel never closes while a runner may send.
    runtime::Sender<Result> results;  // try_send is not const
    // What the inputs share or lend (one reference for all of them rather
    // than one each); declared before the slots, which go first.
    const std::shared_ptr<StateAtStart<S>> at_start;

    // Slot i holds the activation submitted i-th from when it is published
    // (i < published, written by the loop alone) until whoever claimed it
    // (i < claimed, each index claimed once) has run it.
    const std::unique_ptr<std::optional<Activation>[]> slots;
    std::atomic<std::size_t> published{0};
    std::atomic<std::size_t> claimed{0};

    std::mutex mutex;
    // Runner tasks spawned and not ending: changed under mutex, read without
    // it where a moment's staleness does no harm.
    std::atomic<std::size_t> runners{0};
    std::size_t starting = 0;           // guarded by mutex: of those, not yet started
    std::atomic<std::size_t> sent{0};   // results sent by runners, readable without the mutex
    // Raised before and after each node the loop's thread runs: odd while it
    // is in one, and the same odd value at two looks when it stayed in it.
    std::atomic<std::uint64_t> here{0};
    // Guarded by mutex: the shared-lock waits of the loop's thread (where it
    // runs nodes) and of each runner at work.
    std::vector<std::shared_ptr<const runtime::SharedLockWaits>> lock_waits;
    // The runners the watcher brings, children of the loop's token at the
    // pool's making. Guarded by mutex, but for cancel_all.
    runtime::TaskSet<bool> joining_runners;
    // The watcher's own record, touched by look() alone.
    std::size_t taken_before = 0;
    std::uint64_t here_before = 0;
    bool was_waiting = false;
    int backoff = 1;
    int looks_to_skip = 1;
    std::uint64_t lock_changes_before = 0;
  };

  RunnerPool(std::shared_ptr<const GraphDefinition<S>> definition, runtime::CancelToken node_token,
             std::uint64_t step, std::size_t activations, bool runs_here, std::shared_ptr<StateAtStart<S>> at_start,
             std::pair<runtime::Sender<Result>, runtime::Receiver<Result>> results)
      : results_(std::move(results.second)),
        shared_(std::make_shared<Shared>(std::move(definition), std::move(node_token), step, activations, runs_here,
                                         std::move(at_start), std::move(results.first))) {
    if (runs_here) shared_->lock_waits.push_back(runtime::shared_lock_waits_of_this_thread());
  }

  // The next runner's result, waiting for it. The shared part holds a
  // sender, so the channel never closes; anything else than a value is the caller's
  // cancellation, thrown by recv.
  Result receive() {
    // The runners of work done for an event loop may wait for coroutines on
    // it, whose calls need the runtime's threads: a loop that only waits for
    // them must not hold one of the spares those calls need (a stackful
    // loop's wait holds no thread at all).
    std::optional<runtime::DelegatedWait> delegated;
    if (runtime::is_for_loop(runtime::current_cancel_token()) && !runtime::waits_leave_thread()) delegated.emplace();
    std::optional<Result> received = results_.recv();
    return std::move(*received);
  }

  // Raises `here`, which only this thread writes: no read-modify-write.
  void step_here() noexcept {
    shared_->here.store(shared_->here.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }

  // The next runner's result, counted as handed over.
  Result received() {
    Result result = receive();
    ++received_;
    --out_;
    return result;
  }

  // An activation claimed from its slot, the claimer's alone; emptied (its
  // input let go) when the claimer is done with it.
  class Claimed {
   public:
    explicit Claimed(std::optional<Activation>* slot) noexcept : slot_(slot) {}
    Claimed(const Claimed&) = delete;
    Claimed& operator=(const Claimed&) = delete;
    ~Claimed() { reset(); }
    // Done with: the slot emptied at once.
    void reset() noexcept {
      if (slot_ != nullptr) slot_->reset();
      slot_ = nullptr;
    }
    explicit operator bool() const noexcept { return slot_ != nullptr; }
    Activation* operator->() const noexcept { return &**slot_; }
    Activation& operator*() const noexcept { return **slot_; }

   private:
    std::optional<Activation>* slot_;
  };

  // Claims the first activation published and not yet claimed, if any.
  static Claimed take_queued(Shared& shared) {
    std::size_t index = shared.claimed.load(std::memory_order_relaxed);
    // The acquire that saw the slot published makes its contents visible;
    // the exchange only decides who has it.
    while (index < shared.published.load(std::memory_order_acquire)) {
      if (shared.claimed.compare_exchange_weak(index, index + 1, std::memory_order_relaxed)) {
        return Claimed(&shared.slots[index]);
      }
    }
    return Claimed(nullptr);
  }

  // A runner task: takes activations until none is left, then ends.
  struct Runner {
    std::shared_ptr<Shared> shared;
    bool operator()();
  };
  static Runner runner_body(std::shared_ptr<Shared> shared) { return Runner{std::move(shared)}; }

  runtime::Receiver<Result> results_;
  std::shared_ptr<Shared> shared_;
  std::size_t out_ = 0;       // submitted, not yet returned
  std::size_t received_ = 0;  // results returned from runners
  std::optional<Result> ran_here_;  // an activation this thread ran, not yet returned
  std::size_t runner_results_before_ = 0;  // runners' results sent before ran_here_ finished
  bool is_watched_ = false;
  KeptHold* hold_ = nullptr;  // see the constructor
  // The first runner, where the loop runs none itself; declared last:
  // dropped first, cancelling it.
  runtime::TaskSet<bool> first_runner_;
};


// The bodies stand outside the class so that one source file per state type
// instantiates them (and the others, declaring that instantiation extern,
// compile none of them).

template <class S>
RunnerPool<S>::~RunnerPool() {
  if (is_watched_) unwatch(shared_.get());
  shared_->joining_runners.cancel_all();
}

template <class S>
template <class MakeInput>
void RunnerPool<S>::submit(std::size_t index, const std::string& name, const GraphNode<S>& node,
                           const BorrowingNode<S>* borrowing, MakeInput&& make_input) {
  const std::size_t slot = shared_->published.load(std::memory_order_relaxed);
  // Made in place: an input is made in its slot, not moved there.
  shared_->slots[slot].emplace(index, &name, &node, borrowing, make_input);
  shared_->published.store(slot + 1, std::memory_order_release);
  bool needs_runner = false;
  // Decided under the mutex, after the publication: a runner that decides
  // to end either did so before (and is counted out here) or sees it.
  if (!shared_->runs_here) {
    std::lock_guard lock(shared_->mutex);
    needs_runner = shared_->runners.load(std::memory_order_relaxed) == 0;
    if (needs_runner) {
      shared_->runners.fetch_add(1, std::memory_order_relaxed);
      ++shared_->starting;
    }
  }
  ++out_;
  // It takes a free worker like any task; should none be free, the watcher
  // brings one that starts at once.
  if (needs_runner) first_runner_.spawn(runner_body(shared_));
  if (!is_watched_) {
    watch(shared_);
    is_watched_ = true;
  }
}

template <class S>
template <class Take>
void RunnerPool<S>::next(Take&& take) {
  // A result about to come is cheaper to spin for than to be woken by.
  thread_local runtime::SpinBudget result_spin(32, 1024);
  const auto take_received = [&] {
    Result result = received();
    take(result);
  };
  for (;;) {
    if (ran_here_) {
      // Runners' results that came before this thread's own came first.
      if (received_ < runner_results_before_) return take_received();
      Result result = std::move(*ran_here_);
      ran_here_.reset();
      --out_;
      return take(result);
    }
    if (shared_->sent.load(std::memory_order_acquire) != received_) return take_received();
    if (Claimed activation = shared_->runs_here ? take_queued(*shared_) : Claimed(nullptr)) {
      if (hold_ != nullptr) {
        if (shared_->runners.load(std::memory_order_relaxed) > 0) {
          hold_->reset();
        } else {
          keep_node_hold(*hold_, activation->borrowing);
        }
      }
      step_here();  // odd: in a node
      Result result{activation->index, call_node(*activation->name, shared_->step, shared_->node_token, [&] {
                      return call_on_input(*activation->node, activation->borrowing, activation->input);
                    })};
      step_here();
      activation.reset();  // its input let go before the result is taken
      runner_results_before_ = shared_->sent.load(std::memory_order_acquire);
      // No runner's result came first: this one is the next, handed over
      // at once rather than kept and moved out again.
      if (received_ >= runner_results_before_) {
        --out_;
        return take(result);
      }
      ran_here_.emplace(std::move(result));
      continue;
    }
    // Nothing waits to run: every activation out is with a runner.
    if (hold_ != nullptr) hold_->reset();
    result_spin.spin([&] { return shared_->sent.load(std::memory_order_acquire) != received_; });
    return take_received();
  }
}

template <class S>
void RunnerPool<S>::Shared::look() {
  constexpr int kMaxBackoff = 64;  // looks at most 64 intervals apart while nothing waits
  if (--looks_to_skip > 0) return;
  std::lock_guard lock(mutex);
  const std::size_t taken = claimed.load(std::memory_order_relaxed);
  const std::size_t waiting_now = waiting();
  const bool is_waiting = waiting_now > 0;
  const std::uint64_t here_now = here.load(std::memory_order_relaxed);
  const bool is_loop_stuck = !runs_here || (here_now % 2 == 1 && here_now == here_before);
  const bool is_lock_busy = is_lock_awaited();  // every look: it keeps a record
  const bool should_add = is_waiting && was_waiting && taken == taken_before && is_loop_stuck &&
                          starting < waiting_now && !is_lock_busy;
  here_before = here_now;
  was_waiting = is_waiting;
  taken_before = taken;
  backoff = was_waiting ? 1 : std::min(backoff * 2, kMaxBackoff);
  looks_to_skip = backoff;
  if (should_add) {
    runners.fetch_add(1, std::memory_order_relaxed);
    ++starting;
    try {
      // A loop of work done for an event loop that waits for a coroutine
      // waits away from its thread, as its runners' waits do when they are
      // stackful: thousands of such runs would otherwise start a thread
      // each. A stackful runner takes a free worker like any task.
      if (runtime::spawns_stackful(node_token)) {
        joining_runners.spawn(runner_body(this->shared_from_this()));
      } else {
        joining_runners.spawn_now(runner_body(this->shared_from_this()));
      }
    } catch (...) {
      runners.fetch_sub(1, std::memory_order_relaxed);
      --starting;
    }
  }
  // Finished runners are joined as they end, so the set stays small.
  while (joining_runners.join_next(runtime::Deadline::after(std::chrono::nanoseconds(0)))) {
  }
}

template <class S>
bool RunnerPool<S>::Shared::is_lock_awaited() {
  std::uint64_t changes = 0;
  bool is_open = false;
  for (const auto& waits : lock_waits) {
    is_open = is_open || waits->open.load(std::memory_order_relaxed) > 0;
    changes += waits->changes.load(std::memory_order_relaxed);
  }
  const bool has_changed = changes != lock_changes_before;
  lock_changes_before = changes;
  return is_open || has_changed;
}

template <class S>
bool RunnerPool<S>::Runner::operator()() {
  const std::shared_ptr<const runtime::SharedLockWaits> lock_waits = runtime::shared_lock_waits_of_this_thread();
  {
    std::lock_guard lock(shared->mutex);
    --shared->starting;
    shared->lock_waits.push_back(lock_waits);
  }
  thread_local runtime::SpinBudget linger_spin(32, 2048);
  for (;;) {
    Claimed activation = take_queued(*shared);
    if (!activation) {
      // The loop queues the next activation as soon as it has taken a
      // result: waiting a moment for it is cheaper than a new runner.
      if (linger_spin.spin([&] { return shared->waiting() != 0; })) continue;
      // Decided under the mutex: an activation queued from now on sees
      // this runner gone and brings another.
      std::lock_guard lock(shared->mutex);
      if (shared->waiting() != 0) continue;
      shared->runners.fetch_sub(1, std::memory_order_relaxed);
      auto& waits = shared->lock_waits;
      waits.erase(std::find(waits.begin(), waits.end(), lock_waits));
      return true;
    }
    // The runner's own token is cancelled when the pool goes: what it has
    // not started yet ends as cancelled without its node.
    const runtime::CancelToken& runner_token = runtime::current_cancel_token();
    Result result{activation->index,
                  runner_token.is_cancelled()
                      ? runtime::Outcome<NodeResult>::failure(
                            std::make_exception_ptr(runtime::Cancelled(runner_token.reason())))
                      : call_node(*activation->name, shared->step, shared->node_token, [&] {
                          return call_on_input(*activation->node, activation->borrowing, activation->input);
                        })};
    (void)shared->results.try_send(result);
    shared->sent.fetch_add(1, std::memory_order_release);
  }
}

}  // namespace tarnwick::graph
