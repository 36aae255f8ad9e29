// The superstep loop's parts that are the same for every state type: what
// it takes from a finished node task (see runner_pool.hpp) and how it names
// a frontier's activations in its traces.
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "runner_pool.hpp"
#include "tarnwick/graph/events.hpp"
#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/trace/trace.hpp"

namespace tarnwick::graph {

NodeResult* take_node_result(runtime::Completed<NodeResult>& completed, std::optional<NodeResult>& made,
                             std::optional<GraphError>& first_failure) {
  if (completed.outcome.has_value()) return &completed.outcome.value();
  std::string failure;
  try {
    std::rethrow_exception(completed.outcome.error());
  } catch (const runtime::Cancelled&) {
    return &made.emplace(GraphError::cancelled());  // cancelled before its body ran
  } catch (const core::Error& error) {
    failure = error.display_text();  // whole, NUL characters included
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "unknown exception";
  }
  TARNWICK_WARN("tarnwick_graph::scheduler", "node join error", {"error", failure});
  if (!first_failure) first_failure = GraphError::node_panicked(std::move(failure));
  return nullptr;
}

std::string to_debug_string(const NodeTask& task) {
  if (task.is_forked()) {
    return fmt::format("Forked {{ node: \"{}\", override_update: {} }}", task.node, task.override_update.dump());
  }
  return fmt::format("Normal(\"{}\")", task.node);
}

}  // namespace tarnwick::graph
