/*
 * Checks the two text drawings of a graph, an ASCII listing and a Mermaid flowchart. A definition
 * is first reduced to a topology of sorted sets, and both renderers work from that, so the output
 * does not depend on the order in which nodes and edges were added. The tests compare whole texts,
 * then look closely at the Mermaid ids and labels, which turn arbitrary node names into text that
 * fits the flowchart syntax.
 */
#include "tarnwick/graph/drawing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarnwick/graph/graph.hpp"
#include "tarnwick/graph/json_state.hpp"

namespace tarnwick::graph {
namespace {

using Graph = StateGraph<Json>;

// Drawing reads only the definition, so the node's body does not matter here.
GraphNode<Json> idle() {
  return [](Json) { return NodeOutput{}; };
}

// A router's targets cannot be read from the definition, so the drawings show "?" whatever it
// would return.
EdgeRouter<Json> nowhere() {
  return [](const Json&) { return std::vector<std::string>{}; };
}

Graph fresh_graph() { return Graph(json_state_reducer, 16, 25); }

// plan -> act, a routed edge from act, review -> end, entry plan.
Graph plan_act_review() {
  // Nodes are added as plan, act, review, which is not sorted order, so the expected texts also
  // prove the sorting. Nothing leads to "review", yet it is drawn.
  Graph graph = fresh_graph();
  graph.add_node("plan", idle());
  graph.add_node("act", idle());
  graph.add_node("review", idle());
  graph.set_entry("plan");
  graph.add_edge("plan", "act");
  graph.add_conditional_edges("act", nowhere());
  graph.add_edge("review", std::string(kEnd));
  return graph;
}

std::string ascii(const Graph& graph) { return render_ascii(graph_topology(graph.definition())); }
std::string mermaid(const Graph& graph) { return render_mermaid(graph_topology(graph.definition())); }

TEST(Drawing, TopologySortsNodesEdgesAndConditionalSources) {
  const GraphTopology topology = graph_topology(plan_act_review().definition());
  // The start and end are not registered as nodes; they get in because edges name them. An
  // underscore sorts before lowercase letters, which puts them first.
  EXPECT_EQ(topology.nodes, (std::set<std::string>{"__end__", "__start__", "act", "plan", "review"}));
  EXPECT_EQ(topology.edges, (std::set<std::pair<std::string, std::string>>{
                                {"__start__", "plan"}, {"plan", "act"}, {"review", "__end__"}}));
  EXPECT_EQ(topology.conditional, (std::set<std::string>{"act"}));
}

TEST(Drawing, AsciiListing) {
  EXPECT_EQ(ascii(plan_act_review()),
            "tarnwick StateGraph\n"
            "  nodes (5):\n"
            "    - End\n"
            "    - Start\n"
            "    - act\n"
            "    - plan\n"
            "    - review\n"
            "  edges:\n"
            "    Start -> plan\n"
            "    plan -> act\n"
            "    review -> End\n"
            "    act -> ? (conditional)\n");
}

TEST(Drawing, MermaidFlowchart) {
  EXPECT_EQ(mermaid(plan_act_review()),
            "graph TD\n"
            "    __end__(((End)))\n"
            "    __start__((Start))\n"
            "    act[act]\n"
            "    plan[plan]\n"
            "    review[review]\n"
            "    __start__ --> plan\n"
            "    plan --> act\n"
            "    review --> __end__\n"
            "    act_q{?}\n"
            "    act -.-> act_q\n");
}

TEST(Drawing, EmptyDefinition) {
  // Without edges the start and end do not appear at all, hence zero nodes.
  EXPECT_EQ(ascii(fresh_graph()), "tarnwick StateGraph\n  nodes (0):\n  edges:\n");
  EXPECT_EQ(mermaid(fresh_graph()), "graph TD\n");
}

TEST(Drawing, UnregisteredTargetsRepeatedEdgesAndMixedSources) {
  Graph graph = fresh_graph();
  graph.add_node("a", idle());
  graph.set_entry("a");
  graph.add_edge("a", "ghost");  // never registered: listed all the same
  graph.add_edge("a", "ghost");  // twice: drawn once
  graph.add_conditional_edges("a", nowhere());
  graph.add_conditional_edges("a", nowhere());
  // No edge reaches the end, so it is not listed. The two routers on "a" give a single conditional
  // line, because the topology keeps only the set of sources.
  EXPECT_EQ(ascii(graph),
            "tarnwick StateGraph\n"
            "  nodes (3):\n"
            "    - Start\n"
            "    - a\n"
            "    - ghost\n"
            "  edges:\n"
            "    Start -> a\n"
            "    a -> ghost\n"
            "    a -> ? (conditional)\n");
}

TEST(Drawing, NodesNamedLikeTheVirtualLabels) {
  Graph graph = fresh_graph();
  graph.add_node("Start", idle());
  graph.add_node("End", idle());
  graph.set_entry("Start");
  graph.add_edge("Start", "End");
  graph.add_edge("End", std::string(kEnd));
  // Sorting uses the raw names and the labels are applied afterwards. The raw order is End, Start,
  // __end__, __start__, so each label appears twice. In the same way "End -> End" is the real node
  // leading to the virtual end.
  EXPECT_EQ(ascii(graph),
            "tarnwick StateGraph\n"
            "  nodes (4):\n"
            "    - End\n"
            "    - Start\n"
            "    - End\n"
            "    - Start\n"
            "  edges:\n"
            "    End -> End\n"
            "    Start -> End\n"
            "    Start -> Start\n");
  // Mermaid ids come from the raw names, so here the real and virtual nodes stay distinct even
  // though their labels match.
  EXPECT_EQ(mermaid(graph),
            "graph TD\n"
            "    End[End]\n"
            "    Start[Start]\n"
            "    __end__(((End)))\n"
            "    __start__((Start))\n"
            "    End --> __end__\n"
            "    Start --> End\n"
            "    __start__ --> Start\n");
}

// Letters, digits and underscores stay, and any other character becomes one underscore however
// many bytes it takes. An id may not be empty or start with a digit, so "n" is put in front: "1st"
// gives "n1st" and "" gives "n".
TEST(Drawing, MermaidIds) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain_Name9", "plain_Name9"},
      {"my node", "my_node"},
      {"1st", "n1st"},
      {"", "n"},
      {"\xc3\xa9", "_"},               // one two-byte character
      {"a\xe2\x82\xac" "b", "a_b"},    // one three-byte character
      {"\xf0\x9f\x98\x80!", "__"},     // a four-byte character, then one byte
      {"a-b", "a_b"},
      {"a.b", "a_b"},
      {"__start__", "__start__"},
  };
  for (const auto& [name, id] : cases) EXPECT_EQ(mermaid_id(name), id) << name;
}

TEST(Drawing, MermaidLabelsKeepOrdinaryNamesAsTheyAre) {
  Graph graph = fresh_graph();
  graph.add_node("my node", idle());
  graph.add_node("a-b", idle());
  graph.add_node("a.b", idle());
  graph.set_entry("my node");
  EXPECT_EQ(mermaid(graph),
            "graph TD\n"
            "    __start__((Start))\n"
            "    a_b[a-b]\n"
            "    a_b[a.b]\n"
            "    my_node[my node]\n"
            "    __start__ --> my_node\n");
}

// Escapes are decimal character codes, such as #93; for "]", or short names such as #quot;. "#"
// and ";" are escaped as well, so a name that already looks like an escape is shown literally:
// "#quot;" becomes "#35;quot#59;". Line breaks outside ASCII count too, such as U+2028, written
// #8232;. The string with a NUL needs its length, 8, or it would end at the NUL.
TEST(Drawing, MermaidLabelsEscapeWhatCouldEndThemOrAddLines) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain name-1.x:y/z!?'*+=@~^\\$,", "plain name-1.x:y/z!?'*+=@~^\\$,"},
      {"\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80", "\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80"},  // other non-ASCII stays
      {"say \"hi\"", "say #quot;hi#quot;"},
      {"a]b[c(d)e{f}g|h", "a#93;b#91;c#40;d#41;e#123;f#125;g#124;h"},
      {"x\ny\rz\r\nw\tv", "x#10;y#13;z#13;#10;w#9;v"},
      {std::string("nul\0del\x7f", 8), "nul#0;del#127;"},
      {"line\xc2\x85next\xe2\x80\xa8sep\xe2\x80\xa9par", "line#133;next#8232;sep#8233;par"},
      {"\xe2\x80\xaa\xc2\xa0", "\xe2\x80\xaa\xc2\xa0"},  // near the separators, not one of them
      {"a;b", "a#59;b"},
      {"%%{init: {}}%%", "#37;#37;#123;init: #123;#125;#125;#37;#37;"},
      {"<img src=x onerror=alert(1)>", "#lt;img src=x onerror=alert#40;1#41;#gt;"},
      {"#quot; & `md`", "#35;quot#59; #amp; #96;md#96;"},
      {"", ""},
  };
  for (const auto& [name, label] : cases) EXPECT_EQ(mermaid_label(name), label) << name;
}

TEST(Drawing, HostileNodeNamesCannotAddLinesToTheMermaidText) {
  Graph graph = fresh_graph();
  const std::string hostile = "x]\n    click x \"javascript:alert(1)\"\n    y[z";
  graph.add_node(hostile, idle());
  graph.set_entry(hostile);
  const std::string id = mermaid_id(hostile);
  // The line breaks in the name become #10;, so the text keeps four lines: the header, the two
  // nodes and the edge. The id is taken from mermaid_id because the label is what matters here.
  EXPECT_EQ(mermaid(graph), "graph TD\n"
                            "    __start__((Start))\n"
                            "    " + id + "[x#93;#10;    click x #quot;javascript:alert#40;1#41;#quot;#10;    y#91;z]\n"
                            "    __start__ --> " + id + "\n");
}

// Only the two exact virtual names are translated; a real node called "Start" passes through
// unchanged.
TEST(Drawing, DisplayNames) {
  EXPECT_EQ(display_name("__start__"), "Start");
  EXPECT_EQ(display_name("__end__"), "End");
  EXPECT_EQ(display_name("Start"), "Start");
  EXPECT_EQ(display_name("node"), "node");
}

}  // namespace
}  // namespace tarnwick::graph
