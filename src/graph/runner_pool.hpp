// The runners of one wide superstep: the activations that the loop hands
// out, the tasks that call their nodes, and the results in completion order.
// Private to the graph component.
//
// One runner takes activations in turn while they finish quickly: a task per
// activation would cost a hand-off to another thread each, and quick Python
// nodes would only take turns on the interpreter lock. When no result has
// come for kPatience while activations still wait, another runner joins, up
// to one per activation out. Nodes may block where the runtime cannot see (a
// plain sleep, blocking I/O, a foreign lock, a Python time.sleep), so a
// joining runner never waits for a free worker: it starts at once on a
// thread of its own (TaskSet::spawn_now). Parallel nodes thus overlap up to
// the number handed out, and siblings that wait for each other never stall,
// whatever the number of cores.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "tarnwick/graph/definition.hpp"
#include "tarnwick/graph/error.hpp"
#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/channel.hpp"
#include "tarnwick/runtime/detail/spin.hpp"
#include "tarnwick/runtime/task_set.hpp"
#include "tarnwick/trace/trace.hpp"

namespace tarnwick::graph {

// What a node task hands back to the loop.
using NodeResult = std::variant<NodeOutput, GraphError>;

// Calls a node under the run's token, inside its "node" span. A failure of
// the node is its result; anything but a graph, core or cancellation failure
// escapes (the loop reports it as a panicked node). Cancellation wins over a
// result that arrived at the same time.
template <class S>
NodeResult call_node(std::string_view name, std::uint64_t step, const GraphNode<S>& node, S input,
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
    throw;
  }
  if (cancel_token.is_cancelled()) return GraphError::cancelled();
  return std::move(*output);
}

// One thread (the loop's) submits and takes results; runners run anywhere.
// Dropping the pool cancels its runners; one that is inside a node when the
// pool goes finishes that call, with the run's token cancelled.
template <class S>
class RunnerPool {
 public:
  using Result = runtime::Completed<NodeResult>;

  // How long waiting activations wait for a result before another runner joins.
  static constexpr auto kPatience = std::chrono::microseconds(100);

  // Nodes are called under `node_token`, in superstep `step`. The runners
  // keep `definition` (and with it the nodes) alive: an abandoned runner may
  // outlive the run.
  RunnerPool(std::shared_ptr<const GraphDefinition<S>> definition, runtime::CancelToken node_token,
             std::uint64_t step)
      : shared_(std::make_shared<Shared>()),
        definition_(std::move(definition)),
        node_token_(std::move(node_token)),
        step_(step),
        results_(runtime::unbounded_channel<Result>()) {}

  // Queues the activation `index` of `node` (named `name`) on `input`, and
  // starts a runner when none is left to take it. `node` belongs to the
  // definition.
  void submit(std::size_t index, std::string name, const GraphNode<S>& node, S input) {
    bool needs_runner = false;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->queued.push_back(Activation{index, std::move(name), &node, std::move(input)});
      shared_->queued_count.store(shared_->queued.size(), std::memory_order_relaxed);
      needs_runner = shared_->runners == 0;
      if (needs_runner) ++shared_->runners;
    }
    ++out_;
    // The first runner takes a free worker like any task; should none be
    // free, the patience rule below brings one that starts at once.
    if (needs_runner) runners_.spawn(runner_body(false));
  }

  // Activations submitted and not yet returned by next().
  std::size_t out() const noexcept { return out_; }

  // The next result, in completion order. REQUIRES: out() > 0.
  Result next() {
    // A result about to come is cheaper to spin for than to be woken by.
    thread_local runtime::detail::SpinBudget result_spin(32, 1024);
    for (;;) {
      result_spin.spin([&] { return shared_->sent.load(std::memory_order_acquire) != received_; });
      const bool may_need_runner = needs_another_runner();
      runtime::Received<Result> received = results_.second.recv(
          may_need_runner ? runtime::Deadline::after(kPatience) : runtime::Deadline::never());
      if (received.status == runtime::RecvStatus::kTimedOut) {
        add_runner_if_needed();
        continue;
      }
      // The pool holds a sender, so the channel never closes; anything else
      // than a value is the caller's cancellation, thrown by recv.
      ++received_;
      --out_;
      return std::move(*received.value);
    }
  }

 private:
  struct Activation {
    std::size_t index;
    std::string name;  // owned: a runner may outlive the frontier
    const GraphNode<S>* node;
    S input;
  };
  struct Shared {
    std::mutex mutex;
    std::deque<Activation> queued;             // guarded by mutex
    std::size_t runners = 0;                   // guarded by mutex: spawned and not ending
    std::size_t taking = 0;                    // guarded by mutex: of those, started or sure to start at once
    std::atomic<std::size_t> queued_count{0};  // queued.size(), readable without the mutex
    std::atomic<std::size_t> sent{0};          // results sent, readable without the mutex
  };

  bool needs_another_runner() {
    std::lock_guard lock(shared_->mutex);
    return !shared_->queued.empty() && shared_->taking < out_;
  }

  void add_runner_if_needed() {
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->queued.empty() || shared_->taking >= out_) return;
      ++shared_->runners;
      ++shared_->taking;
    }
    runners_.spawn_now(runner_body(true));
  }

  auto runner_body(bool is_counted_taking) {
    return [definition = definition_, shared = shared_, results = results_.first, token = node_token_,
            step = step_, is_counted_taking]() mutable {
      {
        std::lock_guard lock(shared->mutex);
        if (!is_counted_taking) ++shared->taking;
      }
      thread_local runtime::detail::SpinBudget linger_spin(32, 2048);
      for (;;) {
        std::optional<Activation> activation;
        {
          std::lock_guard lock(shared->mutex);
          if (shared->queued.empty()) {
            --shared->runners;
            --shared->taking;
            return true;
          }
          activation.emplace(std::move(shared->queued.front()));
          shared->queued.pop_front();
          shared->queued_count.store(shared->queued.size(), std::memory_order_relaxed);
        }
        // The runner's own token is cancelled when the pool goes: what it has
        // not started yet ends as cancelled without its node.
        const runtime::CancelToken& runner_token = runtime::current_cancel_token();
        Result result{activation->index,
                      runner_token.is_cancelled()
                          ? runtime::Outcome<NodeResult>::failure(
                                std::make_exception_ptr(runtime::Cancelled(runner_token.reason())))
                          : runtime::capture_outcome(
                                [&] {
                                  return call_node(activation->name, step, *activation->node,
                                                   std::move(activation->input), token);
                                })};
        (void)results.try_send(result);
        shared->sent.fetch_add(1, std::memory_order_release);
        // The loop queues the next activation as soon as it has taken this
        // result: waiting a moment for it is cheaper than a new runner.
        linger_spin.spin([&] { return shared->queued_count.load(std::memory_order_relaxed) != 0; });
      }
    };
  }

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<const GraphDefinition<S>> definition_;
  runtime::CancelToken node_token_;
  std::uint64_t step_;
  std::pair<runtime::Sender<Result>, runtime::Receiver<Result>> results_;
  std::size_t out_ = 0;       // submitted, not yet returned
  std::size_t received_ = 0;  // results returned
  runtime::TaskSet<bool> runners_;  // declared last: dropped first, cancelling the runners
};

}  // namespace tarnwick::graph
