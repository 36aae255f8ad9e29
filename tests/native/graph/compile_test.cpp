/*
 * Checks which graph definitions compile, which are refused and with what text, and what the
 * compiled graph and its builder hold afterwards. Most tests fill a builder with nodes that do
 * nothing, compile it, and compare either the error text or the resulting definition. Compiling
 * consumes the builder only on success, so one test retries on the same object. The last tests
 * cover the splitting of a frontier and the debug text of its entries.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarnwick/graph/graph.hpp"
#include "tarnwick/graph/json_state.hpp"

namespace tarnwick::graph {
namespace {

using Graph = StateGraph<Json>;

// The graphs built from this node are compiled but not run, so an empty output is enough.
GraphNode<Json> noop() {
  return [](Json) { return NodeOutput{}; };
}

Graph empty_graph(std::uint64_t max_parallel = 16, std::uint64_t recursion_limit = 25) {
  return Graph(json_state_reducer, max_parallel, recursion_limit);
}

// Takes the builder by value, so the caller's graph is given up even when compile fails. A test
// that needs to go on with the same builder has to catch the error itself.
std::string compile_failure(Graph graph) {
  try {
    std::move(graph).compile();
  } catch (const GraphError& error) {
    return error.what();
  }
  return "compiled";
}

TEST(Compile, RefusesAGraphWithoutEntry) {
  auto graph = empty_graph();
  EXPECT_EQ(compile_failure(empty_graph()), "entry point not set");
  graph.add_node("a", noop());
  graph.add_node("b", noop());
  graph.add_edge("a", "b");
  EXPECT_EQ(compile_failure(std::move(graph)), "entry point not set");
}

TEST(Compile, RefusesUnknownSourcesAndStaticTargets) {
  auto unknown_source = empty_graph();
  unknown_source.add_node("a", noop());
  // The entry is set so that the missing-entry error, which comes first, cannot hide the unknown
  // node.
  unknown_source.set_entry("a");
  unknown_source.add_edge("ghost", "a");
  EXPECT_EQ(compile_failure(std::move(unknown_source)), "unknown node `ghost`");

  auto unknown_target = empty_graph();
  unknown_target.add_node("a", noop());
  unknown_target.set_entry("a");
  unknown_target.add_edge("a", "missing");
  EXPECT_EQ(compile_failure(std::move(unknown_target)), "unknown node `missing`");

  auto unknown_entry = empty_graph();
  // Setting an unregistered entry is accepted here; the refusal comes at compile.
  unknown_entry.set_entry("nowhere");
  EXPECT_EQ(compile_failure(std::move(unknown_entry)), "unknown node `nowhere`");

  // A routed edge from an unknown source is refused too; its targets are not checked.
  auto routed_from_ghost = empty_graph();
  routed_from_ghost.add_node("a", noop());
  routed_from_ghost.set_entry("a");
  routed_from_ghost.add_conditional_edges("ghost", [](const Json&) { return std::vector<std::string>{}; });
  EXPECT_EQ(compile_failure(std::move(routed_from_ghost)), "unknown node `ghost`");
}

TEST(Compile, AcceptsWhatOnlyRunsCanJudge) {
  // Both limits are zero on purpose: the definition ends up with max_parallel raised to 1, while a
  // recursion limit of 0 is kept.
  auto graph = empty_graph(0, 0);
  graph.add_node("a", noop());
  graph.add_node("b", noop());
  graph.add_node("island", noop());
  graph.set_entry("a");
  graph.add_edge("a", "b");
  graph.add_edge("a", "b");  // duplicates stay
  graph.add_edge("b", "a");  // cycles are legal
  graph.add_edge("b", std::string(kEnd));
  graph.add_edge(std::string(kEnd), "a");    // "__end__" as a source
  graph.add_edge("a", std::string(kStart));  // "__start__" as a target
  // The names a router returns are known only when it is called with a state, so compile cannot
  // refuse this one.
  graph.add_conditional_edges("b", [](const Json&) { return std::vector<std::string>{"not-a-node"}; });
  graph.interrupt_before("no-such-node");
  graph.interrupt_after("no-such-node");
  auto compiled = std::move(graph).compile();
  const auto& definition = compiled->definition();
  EXPECT_EQ(definition.max_parallel, 1u);
  EXPECT_EQ(definition.recursion_limit, 0u);
  // Node "a" has "b" twice and "__start__" once, which makes three edges.
  EXPECT_EQ(definition.edges.at("a").size(), 3u);
  EXPECT_EQ(definition.nodes.size(), 3u);
}

TEST(Compile, AcceptsARoutedOnlyEntry) {
  auto graph = empty_graph();
  graph.add_node("a", noop());
  // A routed edge out of the start counts as an entry, so set_entry is not needed.
  graph.add_conditional_edges(std::string(kStart), [](const Json&) { return std::vector<std::string>{"a"}; });
  EXPECT_EQ(compile_failure(std::move(graph)), "compiled");
}

TEST(Compile, KeepsTheLaterOfTwoNodesOfOneNameAndBuildsAnEmptyStore) {
  auto graph = empty_graph();
  graph.add_node("a", [](Json) { return NodeOutput::with_update(Json{{"first", true}}); });
  graph.add_node("a", [](Json) { return NodeOutput::with_update(Json{{"second", true}}); });
  graph.set_entry("a");
  graph.set_entry("a");
  auto compiled = std::move(graph).compile();
  ASSERT_EQ(compiled->definition().nodes.size(), 1u);
  // Calls the stored node function directly to see which of the two registrations survived.
  EXPECT_EQ(compiled->definition().nodes.at("a")(Json::object()).update, (Json{{"second", true}}));
  // Each set_entry call adds an edge from the start, and the repeated one is not merged, hence 2.
  EXPECT_EQ(compiled->definition().edges.at(std::string(kStart)).size(), 2u);
  EXPECT_TRUE(compiled->checkpointer()->list("any").empty());
}

TEST(Compile, AFailedCompileLeavesTheBuilderToBeMended) {
  auto graph = empty_graph();
  graph.add_node("a", noop());
  graph.add_edge("a", "b");
  // Captures the builder by reference so that each call compiles the same object. The entry is
  // checked before the edges, so the unknown "b" shows only once the entry is set.
  const auto failure = [&] {
    try {
      std::move(graph).compile();
    } catch (const GraphError& error) {
      return std::string(error.what());
    }
    return std::string("compiled");
  };
  EXPECT_EQ(failure(), "entry point not set");
  graph.set_entry("a");  // NOLINT(bugprone-use-after-move): a failed compile keeps the builder
  EXPECT_EQ(failure(), "unknown node `b`");
  graph.add_node("b", noop());
  auto compiled = std::move(graph).compile();
  EXPECT_EQ(compiled->definition().nodes.size(), 2u);
  EXPECT_TRUE(graph.definition().nodes.empty());  // a successful compile takes it
}

TEST(Compile, EveryCompileHasItsOwnStore) {
  auto make = [] {
    auto graph = empty_graph();
    graph.add_node("a", noop());
    graph.set_entry("a");
    return std::move(graph).compile();
  };
  auto first = make();
  auto second = make();
  // Both stores are empty and would list the same, so the handles themselves are compared.
  EXPECT_NE(first->checkpointer(), second->checkpointer());
}

TEST(NextNodes, SplitsPlainAndForkedEntries) {
  const std::vector<NodeTask> frontier = {
      NodeTask::normal("a"), NodeTask::forked("b", Json{{"k", 1}}), NodeTask::normal("c")};
  // Plain entries leave only their names, in frontier order. A forked one keeps its own update, so
  // it goes to the pending sends as a name with its payload.
  const auto split = CompiledGraph<Json>::next_nodes(frontier);
  EXPECT_EQ(split.next_nodes, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(split.pending_sends, (std::vector<PendingSend>{{"b", Json{{"k", 1}}}}));
}

TEST(NodeTask, DebugRendering) {
  EXPECT_EQ(to_debug_string(NodeTask::normal("a")), "Normal(\"a\")");
  EXPECT_EQ(to_debug_string(NodeTask::forked("w", Json{{"i", 1}})), "Forked { node: \"w\", override_update: {\"i\":1} }");
}

}  // namespace
}  // namespace tarnwick::graph
