// The engine over a state type of the caller's own, instantiated here.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "tarnwick/graph/graph.hpp"
#include "scheduler-inl.hpp"
#include "superstep-inl.hpp"

namespace tarnwick::graph {

struct Counter {
  int value = 0;
};

// The specialization has to stand before anything uses the codec for Counter, or the primary
// template would be instantiated instead. Each function has one way to fail: to_json throws a
// plain runtime_error for negatives, encode a GraphError for 13.
template <>
struct StateCodec<Counter> {
  static Json to_json(const Counter& counter) {
    if (counter.value < 0) throw std::runtime_error("negative counters have no JSON form");
    return Json{{"value", counter.value}};
  }
  static StateBytes encode(const Counter& counter) {
    if (counter.value == 13) throw GraphError::state_encode("13 cannot be written");
    return StateBytes{static_cast<std::uint8_t>(counter.value)};
  }
};

namespace {

// An update without an "add" member adds 0 and leaves the counter as it was.
Counter add(Counter counter, const Json& update) {
  counter.value += update.value("add", 0);
  return counter;
}

GraphNode<Counter> adds(int amount) {
  return [amount](Counter) { return NodeOutput::with_update(Json{{"add", amount}}); };
}

std::shared_ptr<const CompiledGraph<Counter>> single_node(int amount) {
  StateGraph<Counter> graph(add, 16, 25);
  graph.add_node("add", adds(amount));
  graph.set_entry("add");
  return std::move(graph).compile();
}

std::string failure_of(const std::shared_ptr<const CompiledGraph<Counter>>& graph, Counter input) {
  try {
    graph->invoke(input);
  } catch (const GraphError& error) {
    return error.what();
  }
  return "no error";
}

TEST(CustomState, RunsAndCheckpointsThroughItsCodec) {
  auto graph = single_node(5);
  // The node adds 5 to 2. The run is given thread "t" so that its checkpoint can be looked up, and
  // its state is the single byte 7.
  EXPECT_EQ(graph->invoke(Counter{2}, "t").value, 7);
  EXPECT_EQ(graph->checkpointer()->latest("t")->state, (StateBytes{7}));
}

TEST(CustomState, EncodingAndConversionFailures) {
  // 10 + 3 makes 13, the value that encode refuses.
  EXPECT_EQ(failure_of(single_node(3), Counter{10}), "msgpack encode: 13 cannot be written");

  StateGraph<Counter> outer(add, 16, 25);
  // The inner graph turns 1 into -4, which has no JSON form. The codec's runtime_error reaches the
  // caller as a GraphError with a prefix.
  outer.add_node("sub", subgraph_node(single_node(-5)));
  outer.set_entry("sub");
  auto compiled = std::move(outer).compile();
  EXPECT_EQ(failure_of(compiled, Counter{1}), "subgraph state serialize: negative counters have no JSON form");
  // NodeOutput::with_update of a value without a JSON form makes no update.
  EXPECT_TRUE(NodeOutput::with_update(Counter{-1}).update.is_null());
  EXPECT_EQ(NodeOutput::with_update(Counter{4}).update, (Json{{"value", 4}}));
}

}  // namespace
}  // namespace tarnwick::graph
