// Two graph shapes with trivial native nodes, run by the engine and by a
// plain loop that does the least any checkpointing engine must do: copy the
// state for each node, call it, merge its update, and encode the state once
// per superstep.
#pragma once

#include <string>
#include <vector>

#include "tarnwick/graph/graph.hpp"
#include "tarnwick/graph/json_state.hpp"

namespace tarnwick::bench {

using graph::Json;
using graph::NodeOutput;

struct Workload {
  std::string name;
  std::shared_ptr<const graph::CompiledGraph<Json>> compiled;
  Json input;
  std::size_t activations;                // node activations per run
  Json (*plain_loop)(const Workload&);    // the baseline; returns the final state
  std::vector<graph::GraphNode<Json>> nodes;  // the same functions the graph calls
};

inline constexpr int kChainLength = 20;
inline constexpr int kFanWidth = 100;

inline graph::GraphNode<Json> chain_node(int index) {
  return [index](Json) { return NodeOutput::with_update(Json{{"n", index}}); };
}

inline graph::GraphNode<Json> fan_node() {
  return [](Json) {
    NodeOutput output = NodeOutput::with_update(Json{{"n", -1}});
    for (int index = 0; index < kFanWidth; ++index) output.add_send({"leaf", Json{{"i", index}}});
    return output;
  };
}

inline graph::GraphNode<Json> leaf_node() {
  // Each leaf writes a key of its own, so the merged state does not depend on
  // the order in which the leaves finish.
  return [](Json state) {
    const auto index = state["i"].get<int>();
    return NodeOutput::with_update(Json{{"leaf" + std::to_string(index), index}});
  };
}

inline Json chain_plain_loop(const Workload& workload) {
  Json state = workload.input;
  std::size_t checkpoint_bytes = 0;
  for (const auto& node : workload.nodes) {
    NodeOutput output = node(state);
    state = graph::json_state_reducer(std::move(state), output.update);
    checkpoint_bytes += graph::encode_state(state).size();
  }
  state["checkpoint_bytes"] = checkpoint_bytes > 0;
  return state;
}

inline Json fan_plain_loop(const Workload& workload) {
  Json state = workload.input;
  NodeOutput fan = workload.nodes[0](state);
  state = graph::json_state_reducer(std::move(state), fan.update);
  std::size_t checkpoint_bytes = graph::encode_state(state).size();
  for (const auto& send : fan.sends) {
    NodeOutput leaf = workload.nodes[1](graph::json_state_reducer(state, send.update));
    state = graph::json_state_reducer(std::move(state), leaf.update);
  }
  checkpoint_bytes += graph::encode_state(state).size();
  state["checkpoint_bytes"] = checkpoint_bytes > 0;
  return state;
}

inline Workload chain_workload() {
  auto builder = graph::StateGraph<Json>(graph::json_state_reducer, 16, 100);
  Workload workload{"graph_chain_20", nullptr, Json{{"n", 0}, {"tag", "bench"}}, kChainLength, chain_plain_loop, {}};
  for (int index = 0; index < kChainLength; ++index) {
    workload.nodes.push_back(chain_node(index));
    builder.add_node("n" + std::to_string(index), workload.nodes.back());
    if (index > 0) builder.add_edge("n" + std::to_string(index - 1), "n" + std::to_string(index));
  }
  builder.set_entry("n0");
  workload.compiled = std::move(builder).compile();
  return workload;
}

inline Workload fan_workload() {
  auto builder = graph::StateGraph<Json>(graph::json_state_reducer, 16, 25);
  Workload workload{"graph_fanout_100", nullptr, Json{{"n", 0}, {"tag", "bench"}}, kFanWidth + 1, fan_plain_loop, {}};
  workload.nodes = {fan_node(), leaf_node()};
  builder.add_node("fan", workload.nodes[0]);
  builder.add_node("leaf", workload.nodes[1]);
  builder.set_entry("fan");
  workload.compiled = std::move(builder).compile();
  return workload;
}

}  // namespace tarnwick::bench
