// Drawings of a graph definition: a plain-text adjacency listing and a
// Mermaid flowchart. Both are drawn from GraphTopology, a sorted summary of
// the definition's nodes and edges built anew for each drawing, so the same
// definition always gives the same text, before and after compile.
//
// Routers are not called: a conditional edge is drawn as its source pointing
// to an unknown target. Embedded compiled graphs are single nodes.
//
// Pure functions of their arguments; any thread.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "tarnwick/graph/definition.hpp"

namespace tarnwick::graph {

// Strings ordered by their UTF-8 bytes (std::less on std::string compares
// bytes as unsigned), each value once.
struct GraphTopology {
  std::set<std::string> nodes;  // registered nodes, edge sources and static targets
  std::set<std::pair<std::string, std::string>> edges;  // one (from, to) per static edge
  std::set<std::string> conditional;  // sources with at least one routed edge
};

template <class S>
GraphTopology graph_topology(const GraphDefinition<S>& definition) {
  GraphTopology topology;
  for (const auto& [name, node] : definition.nodes) topology.nodes.insert(name);
  for (const auto& [source, edge_list] : definition.edges) {
    topology.nodes.insert(source);
    for (const auto& edge : edge_list) {
      if (edge.is_conditional()) {
        topology.conditional.insert(source);
      } else {
        topology.nodes.insert(edge.target);
        topology.edges.emplace(source, edge.target);
      }
    }
  }
  return topology;
}

// "tarnwick StateGraph", the node count and names, then the edges, each line
// ending with a line feed.
std::string render_ascii(const GraphTopology& topology);

// A "graph TD" flowchart: one line per node (circles for the virtual start
// and end, rectangles labelled with mermaid_label otherwise), per static
// edge, and two per conditional source (a "{?}" diamond and a dashed arrow
// to it).
std::string render_mermaid(const GraphTopology& topology);

// "Start" for "__start__", "End" for "__end__", every other name unchanged.
std::string display_name(std::string_view name);

// A node name as the text of a rectangle's label: the name as it is, except
// that every byte that could end the label, start another statement or a
// directive, or read as markup becomes a Mermaid entity code ("#quot;",
// "#93;", "#10;", ...), as do the control characters and the Unicode line
// separators (U+0085, U+2028, U+2029). A page renders the name unchanged;
// a name cannot add lines such as a click directive to the diagram.
std::string mermaid_label(std::string_view name);

// A Mermaid node id: ASCII letters, digits and "_" kept, every other
// character (one Unicode scalar value, whatever its UTF-8 length) becomes
// one "_"; "n" is put in front of an id that would begin with a digit, and
// an empty name gives "n".
std::string mermaid_id(std::string_view name);

}  // namespace tarnwick::graph
