// The graph definition: named nodes, per-source edge lists, the reducer, the
// interrupt sets and the two run limits. StateGraph builds one; a compiled
// graph freezes it and shares it read-only with every run.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tarnwick/graph/node.hpp"

namespace tarnwick::graph {

// Hash of node names that also looks up by string_view without a copy.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
};
template <class Value>
using NameMap = std::unordered_map<std::string, Value, NameHash, std::equal_to<>>;
using NameSet = std::unordered_set<std::string, NameHash, std::equal_to<>>;

template <class S>
struct GraphDefinition {
  NameMap<GraphNode<S>> nodes;           // adding a name again replaces the node
  NameMap<std::vector<Edge<S>>> edges;   // per source, in insertion order; "__start__" holds the entries
  Reducer<S> reducer;
  NameSet interrupt_before;              // the run stops before any of these runs
  NameSet interrupt_after;               // the run stops after any of these has run
  std::uint64_t max_parallel = 1;        // at least 1: most node tasks inside a node at once
  std::uint64_t recursion_limit = 0;     // most supersteps of one run; 0 fails every run
};

}  // namespace tarnwick::graph
