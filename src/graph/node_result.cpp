// What the superstep loop takes from a finished node task, the same for
// every state type (see runner_pool.hpp).
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "runner_pool.hpp"
#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/trace/trace.hpp"

namespace tarnwick::graph {

std::optional<NodeResult> take_node_result(runtime::Completed<NodeResult>& completed,
                                           std::optional<GraphError>& first_failure) {
  if (completed.outcome.has_value()) return std::move(completed.outcome).value();
  std::string failure;
  try {
    std::rethrow_exception(completed.outcome.error());
  } catch (const runtime::Cancelled&) {
    return GraphError::cancelled();  // cancelled before its body ran
  } catch (const core::Error& error) {
    failure = error.display_text();  // whole, NUL characters included
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "unknown exception";
  }
  TARNWICK_WARN("tarnwick_graph::scheduler", "node join error", {"error", failure});
  if (!first_failure) first_failure = GraphError::node_panicked(std::move(failure));
  return std::nullopt;
}

}  // namespace tarnwick::graph
