/*
 * Runs small graphs over core::AgentState, whose nodes return JSON updates instead of whole
 * states. After a node, merge turns the state into JSON, applies the update and reads the result
 * back, so a bad update shows up at that last step. One test loops between two nodes and checks
 * the checkpoints left behind, the other makes the reading back fail.
 */
#include "tarnwick/graph/agent_state.hpp"

#include <gtest/gtest.h>

#include "tarnwick/core/json_reader.hpp"
#include "tarnwick/graph/json_state.hpp"

namespace tarnwick::graph {
namespace {

// The agents' merge: the JSON rule applied to the state's JSON form.
core::AgentState merge(core::AgentState state, const Json& update) {
  try {
    return core::AgentState::from_value(json_state_reducer(state.to_value(), update));
  } catch (const core::JsonError& error) {
    // Gives the reader's error the graph's own type, so that the caller of invoke can tell it by
    // its kind.
    throw GraphError::serialization(error.what());
  }
}

Json user_message(const std::string& text) { return core::Message::from_text(core::Role::kUser, text).to_value(); }

TEST(AgentStateGraph, LoopsBetweenTwoNodesAndCheckpointsTheAgentBytes) {
  StateGraph<core::AgentState> graph(merge, 16, 25);
  graph.add_node("model", [](core::AgentState state) {
    // Only the changes are returned: the merge appends the new message to the list and replaces
    // the counter.
    return NodeOutput::with_update(
        Json{{"messages", {user_message("turn " + std::to_string(state.iterations))}}, {"iterations", state.iterations + 1}});
  });
  // Appending an empty list changes nothing, yet the step still leaves a checkpoint.
  graph.add_node("tools", [](core::AgentState) { return NodeOutput::with_update(Json{{"messages", Json::array()}}); });
  graph.set_entry("model");
  graph.add_conditional_edges("model", [](const core::AgentState& state) {
    // The condition sees the state after the merge. The counter reads 1 and 2 after the first two
    // model runs, which lead to "tools", and 3 after the third, which ends the run.
    return state.iterations < 3 ? std::vector<std::string>{"tools"} : std::vector<std::string>{"__end__"};
  });
  graph.add_edge("tools", "model");
  auto compiled = std::move(graph).compile();

  const auto final_state = compiled->invoke(core::AgentState{}, "agent");
  EXPECT_EQ(final_state.iterations, 3u);
  ASSERT_EQ(final_state.messages.size(), 3u);
  EXPECT_EQ(final_state.messages[2].text(), "turn 2");

  const auto checkpoints = compiled->checkpointer()->list("agent");
  // Three runs of "model" and two of "tools" make five.
  ASSERT_EQ(checkpoints.size(), 5u);
  // The list runs from oldest to newest, so the last entry holds the same bytes as the final
  // state.
  EXPECT_EQ(checkpoints.back().state, final_state.write_msgpack());
  EXPECT_EQ(checkpoints.front().state, (StateBytes{0x92, 0x91, 0x92, 0xa4, 'u', 's', 'e', 'r', 0x91, 0x92, 0xa4, 't',
                                                   'e', 'x', 't', 0xa6, 't', 'u', 'r', 'n', ' ', '0', 0x01}));
}

TEST(AgentStateGraph, AnUpdateThatNoLongerReadsAsAStateFailsTheRun) {
  StateGraph<core::AgentState> graph(merge, 16, 25);
  // The JSON merge accepts -1; it is refused when the merged value is read back as a state.
  graph.add_node("bad", [](core::AgentState) { return NodeOutput::with_update(Json{{"iterations", -1}}); });
  graph.set_entry("bad");
  auto compiled = std::move(graph).compile();
  try {
    compiled->invoke(core::AgentState{});
    FAIL() << "the run succeeded";
  } catch (const GraphError& error) {
    EXPECT_EQ(error.graph_kind(), GraphErrorKind::kSerialization);
    // Compares only the start of the message, since the rest describes the offending value.
    EXPECT_EQ(std::string(error.what()).rfind("serialization: invalid value: ", 0), 0u) << error.what();
  }
}

}  // namespace
}  // namespace tarnwick::graph
