// Small native graphs and an event recorder shared by the engine's tests.
#pragma once

#include <string>
#include <vector>

#include <fmt/format.h>

#include "tarnwick/graph/graph.hpp"
#include "tarnwick/graph/json_state.hpp"
#include "scheduler-inl.hpp"
#include "tarnwick/runtime/channel.hpp"
#include "tarnwick/runtime/runtime.hpp"

namespace tarnwick::graph::testing {

using Graph = StateGraph<Json>;
using Compiled = std::shared_ptr<const CompiledGraph<Json>>;

inline Graph new_graph(std::uint64_t max_parallel = 16, std::uint64_t recursion_limit = 25) {
  return Graph(json_state_reducer, max_parallel, recursion_limit);
}

// A node whose update appends `item` to the array under `key`.
inline GraphNode<Json> appends(std::string key, Json item) {
  return [key = std::move(key), item = std::move(item)](Json) {
    return NodeOutput::with_update(Json{{key, Json::array({item})}});
  };
}

// A node that records its name under "trail".
inline GraphNode<Json> visits(std::string name) { return appends("trail", std::move(name)); }

inline std::vector<std::string> names(std::initializer_list<const char*> list) {
  return std::vector<std::string>(list.begin(), list.end());
}

// One line per event, for exact comparisons.
inline std::string describe(const GraphEvent& event) {
  return std::visit(
      [](const auto& value) -> std::string {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, GraphEvent::GraphStart>) {
          return fmt::format("graph_start {}", value.thread_id);
        } else if constexpr (std::is_same_v<T, GraphEvent::NodeStart>) {
          return fmt::format("node_start {} {}", value.node, value.step);
        } else if constexpr (std::is_same_v<T, GraphEvent::NodeEnd>) {
          return fmt::format("node_end {} {} {}", value.node, value.step, value.update.dump());
        } else if constexpr (std::is_same_v<T, GraphEvent::NodeError>) {
          return fmt::format("node_error {} {} {}", value.node, value.step, value.error);
        } else if constexpr (std::is_same_v<T, GraphEvent::Interrupt>) {
          return fmt::format("interrupt {} {} {}", value.node, value.step, value.payload.dump());
        } else if constexpr (std::is_same_v<T, GraphEvent::Custom>) {
          return fmt::format("custom {} {}", value.node, value.name);
        } else {
          return fmt::format("graph_end {} {}", value.thread_id, value.steps);
        }
      },
      event.value);
}

// An event as above; a run's failure as "failed: " and its text.
inline std::string describe(const StreamItem& item) {
  if (item.has_value()) return describe(runtime::Outcome<GraphEvent>(item).value());
  try {
    std::rethrow_exception(item.error());
  } catch (const std::exception& error) {
    return fmt::format("failed: {}", error.what());
  }
}

// Streams a run of `graph` on the runtime and collects every item until the
// channel closes.
inline std::vector<std::string> stream_events(const Compiled& graph, Json state, std::string thread_id) {
  auto [sender, receiver] = runtime::channel<StreamItem>(64);
  auto run = runtime::spawn([graph, state = std::move(state), thread_id = std::move(thread_id),
                             sender = std::move(sender)]() mutable {
    graph->stream_task(std::move(state), std::move(thread_id), std::move(sender));
  });
  std::vector<std::string> lines;
  while (auto event = receiver.recv()) lines.push_back(describe(*event));
  run.get();
  return lines;
}

// The display text of the GraphError that `body` throws, or "no error".
template <class Body>
std::string error_text(Body&& body) {
  try {
    body();
  } catch (const GraphError& error) {
    return error.what();
  }
  return "no error";
}

inline std::vector<std::uint64_t> steps_of(const std::vector<Checkpoint>& checkpoints) {
  std::vector<std::uint64_t> steps;
  for (const auto& checkpoint : checkpoints) steps.push_back(checkpoint.step);
  return steps;
}

}  // namespace tarnwick::graph::testing
