/*
 * Builds small graphs and checks what running them does: which nodes run and in which superstep,
 * how their updates merge, which events a stream reports and which checkpoints stay behind. A
 * graph under test is filled with nodes and edges, given up to compile(), then driven through
 * invoke, a stream or resume under a thread id, the key its checkpoints are later read by. Order
 * among parallel nodes is not fixed, so results are sorted or counted unless the test forces an
 * order with flags, sleeps or a single slot. Loops that wait on another node or thread mostly
 * carry a deadline, so that a missed overlap shows as a failed expectation.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "graph_test_support.hpp"
#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/runtime.hpp"
#include "tarnwick/runtime/sleep.hpp"

namespace tarnwick::graph {
namespace {

using namespace std::chrono_literals;
using testing::appends;
using testing::describe;
using testing::error_text;
using testing::names;
using testing::new_graph;
using testing::steps_of;
using testing::stream_events;
using testing::Compiled;
using testing::visits;

// Falls back to an empty array when no node has written a trail, so a run that visited nothing
// compares as empty instead of throwing.
Json trail_of(const Json& state) { return state.value("trail", Json::array()); }

// The nodes a run visited, whatever order parallel ones finished in.
std::vector<Json> sorted_trail_of(const Json& state) {
  auto trail = trail_of(state).get<std::vector<Json>>();
  std::sort(trail.begin(), trail.end());
  return trail;
}

// The stream and invoke share thread id "t", so the empty checkpoint list at the end speaks for
// both runs. The 0 in graph_end is the number of supersteps run.
TEST(Scheduler, AnEntryLeadingOnlyToEndReturnsTheInputAndStoresNothing) {
  auto graph = new_graph();
  graph.set_entry(std::string(kEnd));
  auto compiled = std::move(graph).compile();
  const Json input = {{"x", 1}};
  EXPECT_EQ(stream_events(compiled, input, "t"), names({"graph_start t", "graph_end t 0"}));
  EXPECT_EQ(compiled->invoke(input, "t"), input);
  EXPECT_TRUE(compiled->checkpointer()->list("t").empty());
}

// A limit of N lets at most N - 1 supersteps finish a run: a and b complete under 3, while a, b
// and c fail although nothing but the end is left after c.
TEST(Scheduler, RecursionLimitCountsSupersteps) {
  // Links the nodes in list order and sends the last to the end. The list must not be empty,
  // because front() and back() are read without a check.
  auto chain = [](std::vector<std::string> nodes, std::uint64_t limit) {
    auto graph = new_graph(16, limit);
    for (const auto& node : nodes) graph.add_node(node, visits(node));
    graph.set_entry(nodes.front());
    for (std::size_t index = 0; index + 1 < nodes.size(); ++index) graph.add_edge(nodes[index], nodes[index + 1]);
    graph.add_edge(nodes.back(), std::string(kEnd));
    return std::move(graph).compile();
  };
  // Two supersteps fit under a limit of 3.
  EXPECT_EQ(trail_of(chain({"a", "b"}, 3)->invoke(Json::object())), Json::array({"a", "b"}));

  auto three = chain({"a", "b", "c"}, 3);
  EXPECT_EQ(error_text([&] { three->invoke(Json::object(), "t"); }), "recursion limit (3) reached");
  // The superstep that reaches the limit is still stored before the run fails, hence a checkpoint
  // 3.
  EXPECT_EQ(steps_of(three->checkpointer()->list("t")), (std::vector<std::uint64_t>{1, 2, 3}));

  // A limit of 0 fails even a run that would go straight to the end, which needs no superstep and
  // succeeds under the helper's default limit.
  auto only_end = new_graph(16, 0);
  only_end.set_entry(std::string(kEnd));
  auto zero = std::move(only_end).compile();
  EXPECT_EQ(error_text([&] { zero->invoke(Json::object()); }), "recursion limit (0) reached");
}

// Edges from a and b meet in join, which runs once. Sends are not folded together: three of them
// name worker and start three tasks. The arrays under "item" are appended by the reducer, so an
// override of [1] on a shared [0] gives that task [0, 1].
TEST(Scheduler, JoinsEdgesButRunsEverySend) {
  auto graph = new_graph();
  graph.add_node("a", visits("a"));
  graph.add_node("b", visits("b"));
  graph.add_node("join", visits("join"));
  graph.add_node("fan", [](Json) {
    NodeOutput output;
    output.add_send({"worker", Json{{"item", Json::array({1})}}});
    output.add_send({"worker", Json{{"item", Json::array({2})}}});
    // A null override changes nothing, so this task sees the shared value [0].
    output.add_send({"worker", nullptr});
    // A send to the end starts no task; if it did, a [0, 3] would turn up in "seen".
    output.add_send({std::string(kEnd), Json{{"item", Json::array({3})}}});
    return output;
  });
  graph.add_node("worker", [](Json state) {
    // Each forked task sees its own override merged into its own copy.
    return NodeOutput::with_update(Json{{"seen", Json::array({state["item"]})}});
  });
  graph.set_entry("a");
  graph.set_entry("b");
  graph.add_edge("a", "join");
  graph.add_edge("b", "join");
  graph.add_edge("join", "fan");
  auto state = std::move(graph).compile()->invoke(Json{{"item", Json::array({0})}});
  auto trail = trail_of(state);
  // Would be 2 if each incoming edge started its own run of join.
  EXPECT_EQ(std::count(trail.begin(), trail.end(), Json("join")), 1);
  auto seen = state["seen"].get<std::vector<Json>>();
  // The three workers may finish in any order, so their results are sorted before comparing.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<Json>{Json::array({0}), Json::array({0, 1}), Json::array({0, 2})}));
  EXPECT_EQ(state["item"], Json::array({0}));  // the shared state keeps its own value
}

// Both graphs compile, because names given by a send or a router are known only while running. The
// unknown name is therefore reported by the run.
TEST(Scheduler, SendToANameThatIsNoNodeFailsTheRun) {
  auto graph = new_graph();
  graph.add_node("fan", [](Json) { return NodeOutput{}.add_send({"ghost", nullptr}); });
  graph.set_entry("fan");
  auto compiled = std::move(graph).compile();
  EXPECT_EQ(error_text([&] { compiled->invoke(Json::object()); }), "unknown node `ghost`");

  auto routed = new_graph();
  routed.add_node("a", visits("a"));
  // A router on the start picks the first frontier. One unknown name fails the run even though "a"
  // beside it is a real node.
  routed.add_conditional_edges(std::string(kStart), [](const Json&) { return names({"a", "nowhere"}); });
  auto routed_compiled = std::move(routed).compile();
  EXPECT_EQ(error_text([&] { routed_compiled->invoke(Json::object()); }), "unknown node `nowhere`");
}

// A streamed run that fails ends its stream with the failure invoke throws,
// whether a node failed or the run itself did.
TEST(Scheduler, AFailedStreamEndsWithTheRunsFailure) {
  // make is a factory, so each case compiles a fresh graph. The last entry of events must be the
  // failure line, as it is compared with invoke's error below.
  struct Case {
    const char* name;
    std::function<Compiled()> make;
    std::vector<std::string> events;
  };
  // The limit is already reached before a could start, so no node event comes between graph_start
  // and the failure.
  const auto no_limit = [] {
    auto graph = new_graph(16, 0);
    graph.add_node("a", visits("a"));
    graph.set_entry("a");
    return std::move(graph).compile();
  };
  // The node itself succeeds and has its node_end with a null update. The bad goto target comes to
  // light after that, so it fails the run and not the node.
  const auto unknown = [] {
    auto graph = new_graph();
    graph.add_node("a", [](Json) { return NodeOutput{}.add_goto("ghost"); });
    graph.set_entry("a");
    return std::move(graph).compile();
  };
  // The router runs after a has ended, so a's update is still reported. Its error is wrapped with
  // the name of the node it belongs to.
  const auto router_fails = [] {
    auto graph = new_graph();
    graph.add_node("a", visits("a"));
    graph.set_entry("a");
    graph.add_conditional_edges("a", [](const Json&) -> std::vector<std::string> {
      throw GraphError::other("ValueError: no way");
    });
    return std::move(graph).compile();
  };
  const Case cases[] = {
      {"recursion limit", no_limit, names({"graph_start t", "failed: recursion limit (0) reached"})},
      {"unknown node", unknown,
       names({"graph_start t", "node_start a 1", "node_end a 1 null", "failed: unknown node `ghost`"})},
      {"router", router_fails,
       names({"graph_start t", "node_start a 1", R"(node_end a 1 {"trail":["a"]})",
              "failed: router of node `a` failed: ValueError: no way"})},
  };
  for (const auto& entry : cases) {
    auto compiled = entry.make();
    auto events = stream_events(compiled, Json::object(), "t");
    EXPECT_EQ(events, entry.events) << entry.name;
    // The same graph is run again under another thread id. Prefixing invoke's error with "failed:
    // " must give exactly the stream's last line.
    EXPECT_EQ("failed: " + error_text([&] { compiled->invoke(Json::object(), "u"); }), events.back()) << entry.name;
  }
}

// Covers a router consulted before the first superstep and one consulted after a node. In the
// second case a has finished and its plain edge to b is known, yet the superstep leaves no
// checkpoint: routing has to succeed before anything is stored.
TEST(Scheduler, ARouterThatFailsFailsTheRunAndStoresNothingForItsSuperstep) {
  for (const char* entry : {"__start__", "a"}) {
    auto graph = new_graph();
    graph.add_node("a", visits("a"));
    graph.add_node("b", visits("b"));
    graph.add_edge("a", "b");
    // For "__start__" the router is the sole way in, so no fixed entry is set.
    if (std::string(entry) == "a") graph.set_entry("a");
    graph.add_conditional_edges(entry, [](const Json&) -> std::vector<std::string> {
      throw core::Error::provider("down");
    });
    auto compiled = std::move(graph).compile();
    EXPECT_EQ(error_text([&] { compiled->invoke(Json::object(), "t"); }),
              fmt::format("router of node `{}` failed: provider error: down", entry));
    EXPECT_TRUE(compiled->checkpointer()->list("t").empty()) << entry;
  }
}

// The successor list follows the order in which edges and routers were added and keeps duplicates:
// b, then the router's x, y, x, then c. Duplicates are dropped later, when the frontier is run.
TEST(Scheduler, ResolvesSuccessorsInEdgeOrder) {
  std::atomic<int> router_calls = 0;
  auto graph = new_graph();
  for (const char* name : {"b", "x", "y", "c"}) graph.add_node(name, visits(name));
  graph.add_node("n", visits("n"));
  graph.set_entry("n");
  graph.add_edge("n", "b");
  graph.add_conditional_edges("n", [](const Json&) { return names({"x", "y", "x"}); });
  graph.add_edge("n", "c");
  auto compiled = std::move(graph).compile();
  EXPECT_EQ(Scheduler<Json>::successors(compiled->definition(), "n", Json::object()), names({"b", "x", "y", "x", "c"}));
  // x listed twice runs once.
  auto trail = trail_of(compiled->invoke(Json::object()));
  // That is n in the first superstep, then b, x, y and c in the second.
  EXPECT_EQ(trail.size(), 5u);
  EXPECT_EQ(std::count(trail.begin(), trail.end(), Json("x")), 1);

  // A goto list replaces the node's edges and routers altogether. jump goes to c and not to d, and
  // stop goes nowhere, so d never runs and neither router is called.
  auto with_goto = new_graph();
  for (const char* name : {"c", "d"}) with_goto.add_node(name, visits(name));
  with_goto.add_node("jump", [](Json) { return NodeOutput::with_update(Json{{"trail", {"jump"}}}).add_goto("c"); });
  with_goto.add_node("stop", [](Json) {
    NodeOutput output = NodeOutput::with_update(Json{{"trail", {"stop"}}});
    output.goto_nodes.emplace();  // present and empty: the branch ends
    return output;
  });
  with_goto.set_entry("jump");
  with_goto.set_entry("stop");
  for (const char* source : {"jump", "stop"}) {
    with_goto.add_edge(source, "d");
    with_goto.add_conditional_edges(source, [&](const Json&) {
      ++router_calls;
      return names({"d"});
    });
  }
  EXPECT_EQ(sorted_trail_of(std::move(with_goto).compile()->invoke(Json::object())),
            (std::vector<Json>{"c", "jump", "stop"}));
  EXPECT_EQ(router_calls.load(), 0);
}

// slow is entered first but finishes last. If updates were merged in entry order, the result would
// be slow, fast. slow also waits for a flag that fast sets, so the two nodes have to overlap.
TEST(Scheduler, MergesUpdatesInCompletionOrder) {
  std::atomic<bool> fast_done = false;
  auto graph = new_graph();
  graph.add_node("slow", [&](Json) {
    while (!fast_done.load()) std::this_thread::sleep_for(1ms);
    // The flag is set before fast returns, so seeing it does not mean fast's update is in. The
    // extra 20 ms gives that result time to arrive first.
    std::this_thread::sleep_for(20ms);
    return NodeOutput::with_update(Json{{"order", {"slow"}}});
  });
  graph.add_node("fast", [&](Json) {
    fast_done = true;
    return NodeOutput::with_update(Json{{"order", {"fast"}}});
  });
  graph.set_entry("slow");
  graph.set_entry("fast");
  auto state = std::move(graph).compile()->invoke(Json{{"order", Json::array()}});
  EXPECT_EQ(state["order"], Json::array({"fast", "slow"}));
}

// Twelve sends compete for the slots. inside counts the bodies running now and most keeps the
// highest count seen, which must equal the limit exactly: a lower value means too little overlap,
// a higher one too much.
TEST(Scheduler, NeverRunsMoreThanMaxParallelNodesAtOnce) {
  for (std::uint64_t max_parallel : {0, 1, 3}) {
    std::atomic<int> inside = 0;
    std::atomic<int> most = 0;
    auto graph = new_graph(max_parallel);
    graph.add_node("fan", [](Json) {
      NodeOutput output;
      for (int index = 0; index < 12; ++index) output.add_send({"work", nullptr});
      return output;
    });
    // A max_parallel of 0 is expected to behave like 1, since with no slot at all nothing could
    // run.
    const int limit = static_cast<int>(std::max<std::uint64_t>(max_parallel, 1));
    graph.add_node("work", [&, limit](Json) {
      const int now = ++inside;
      int seen = most.load();
      // Raises most to now without losing a concurrent, higher value. A failed exchange reloads
      // seen, so the loop ends once this count is stored or a count at least as high is already
      // there.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      // Hold on until the limit has been reached once, so that a loaded
      // machine that is slow to start runners still shows the full overlap
      // (and never more).
      const auto give_up = std::chrono::steady_clock::now() + 10s;
      while (most.load() < limit && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
      // Staying inside a little longer gives a surplus runner, if there were one, the chance to be
      // counted.
      std::this_thread::sleep_for(2ms);
      --inside;
      return NodeOutput::with_update(Json{{"done", {1}}});
    });
    graph.set_entry("fan");
    auto state = std::move(graph).compile()->invoke(Json::object());
    EXPECT_EQ(state["done"].size(), 12u);
    EXPECT_EQ(most.load(), limit) << max_parallel;
  }
}

// Quick activations of a superstep may share one thread; nodes that block
// must still all be running at once, or these would wait for each other forever.
TEST(Scheduler, NodesOfOneSuperstepThatWaitForEachOtherAllRunAtOnce) {
  // The number of sends and the number of arrivals waited for must be the same, or the bodies
  // would sit out their deadline.
  constexpr int kWidth = 6;
  std::atomic<int> arrived = 0;
  auto graph = new_graph();
  graph.add_node("fan", [](Json) {
    NodeOutput output;
    for (int index = 0; index < kWidth; ++index) output.add_send({"meet", nullptr});
    return output;
  });
  graph.add_node("meet", [&](Json) {
    // arrived is never lowered, so a body that leaves early cannot strand a slower one. Once the
    // sixth has arrived every body reads 6 and reports true; a body that gave up at its deadline
    // reports false.
    ++arrived;
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (arrived.load() < kWidth && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    return NodeOutput::with_update(Json{{"met", {arrived.load() >= kWidth}}});
  });
  graph.set_entry("fan");
  auto state = std::move(graph).compile()->invoke(Json::object());
  EXPECT_EQ(state["met"], Json::array({true, true, true, true, true, true}));
}
TEST(Scheduler, OneNodeAtATimeStartsEachAfterThePreviousEnded) {
  auto graph = new_graph(1);
  for (const char* name : {"a", "b", "c"}) graph.add_node(name, visits(name));
  for (const char* name : {"a", "b", "c"}) graph.set_entry(name);
  auto events = stream_events(std::move(graph).compile(), Json::object(), "t");
  // With one slot a start can only follow the previous node's end.
  int started = 0;
  // started moves between 0 and 1. A second node_start before the matching node_end would find it
  // at 1 and fail.
  for (const auto& line : events) {
    if (line.rfind("node_start", 0) == 0) {
      EXPECT_EQ(started, 0) << line;
      ++started;
    } else if (line.rfind("node_end", 0) == 0) {
      --started;
    }
  }
  EXPECT_EQ(events.front(), "graph_start t");
  // The three nodes are all entries, so running them one after another still makes a single
  // superstep.
  EXPECT_EQ(events.back(), "graph_end t 1");
}

// Three parallel nodes, the second of which fails while the others are
// inside their node (or still waiting for a slot).
void expect_failure_cancels_the_rest(std::uint64_t max_parallel) {
  // Both counters add up over the streamed run and the invoke that follows. Equal totals mean that
  // each body that began was cancelled and none slept to its end.
  std::atomic<int> bodies_started = 0;
  std::atomic<int> bodies_cancelled = 0;
  auto graph = new_graph(max_parallel);
  graph.add_node("first", visits("first"));
  auto waits_for_cancellation = [&](Json) -> NodeOutput {
    ++bodies_started;
    try {
      runtime::sleep_for(30s);
    } catch (const runtime::Cancelled&) {
      ++bodies_cancelled;
      // The exception is passed on after counting, so that the scheduler sees a cancelled node and
      // not one that returned.
      throw;
    }
    return NodeOutput{};
  };
  graph.add_node("a", waits_for_cancellation);
  graph.add_node("b", [](Json) -> NodeOutput {
    // The delay gives a and c time to get inside their bodies when there are slots for them.
    std::this_thread::sleep_for(10ms);
    throw GraphError::other("b broke");
  });
  graph.add_node("c", waits_for_cancellation);
  // A node ahead of the parallel three leaves one completed superstep, so there is a checkpoint
  // that the failure must not replace.
  graph.set_entry("first");
  // b is listed first so that it can take the slot when there is just one. If a came first, its 30
  // s sleep would hold b back and break the 10 s bound below.
  graph.add_edge("first", "b");
  graph.add_edge("first", "a");
  graph.add_edge("first", "c");
  auto compiled = std::move(graph).compile();

  const auto started = std::chrono::steady_clock::now();
  auto events = stream_events(compiled, Json::object(), "t");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(error_text([&] { compiled->invoke(Json::object(), "t2"); }), "b broke");

  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "failed: b broke");  // the stream ends with what invoke throws
  // Drops graph_start and the start and end of "first" from the front, and the failure line from
  // the back. What remains is a start and an error for each of the three, even for a sibling that
  // was still waiting for a slot.
  std::vector<std::string> step_two(events.begin() + 3, events.end() - 1);
  std::sort(step_two.begin(), step_two.end());
  EXPECT_EQ(step_two, names({"node_error a 2 cancelled", "node_error b 2 b broke", "node_error c 2 cancelled",
                             "node_start a 2", "node_start b 2", "node_start c 2"}))
      << max_parallel;
  EXPECT_EQ(std::find(events.begin(), events.end(), "graph_end t 2"), events.end());
  // The latest checkpoint is the first superstep's.
  EXPECT_EQ(steps_of(compiled->checkpointer()->list("t")), (std::vector<std::uint64_t>{1}));
  // The failed superstep left no mark: the stored frontier still names all three nodes, in the
  // order their edges were added.
  EXPECT_EQ(compiled->checkpointer()->latest("t")->next_nodes, names({"b", "a", "c"}));
  EXPECT_EQ(bodies_started.load(), bodies_cancelled.load());
}

TEST(Scheduler, AFailingNodeCancelsItsRunningSiblings) { expect_failure_cancels_the_rest(16); }

// With one slot a and c are still queued when b throws, and they must yield the same events as
// siblings that were running.
TEST(Scheduler, AFailingNodeCancelsSiblingsWaitingForASlot) {
  expect_failure_cancels_the_rest(1);
}

// A node_start event does not prove that a body ran. later is announced and then reported as
// cancelled, while its counter stays at 0. One slot and the entry order make the event list exact.
TEST(Scheduler, TasksWaitingForASlotWhenCancelledNeverRunTheirNode) {
  std::atomic<int> later_bodies = 0;
  auto graph = new_graph(1);
  graph.add_node("fails", [](Json) -> NodeOutput { throw GraphError::other("no"); });
  graph.add_node("later", [&](Json) {
    ++later_bodies;
    return NodeOutput{};
  });
  graph.set_entry("fails");
  graph.set_entry("later");
  auto events = stream_events(std::move(graph).compile(), Json::object(), "t");
  EXPECT_EQ(events, names({"graph_start t", "node_start fails 1", "node_error fails 1 no", "node_start later 1",
                           "node_error later 1 cancelled", "failed: no"}));
  EXPECT_EQ(later_bodies.load(), 0);
}

TEST(Scheduler, NodeFailuresOfOtherKinds) {
  // Runs the node twice, once streamed and once through invoke, and returns invoke's error text
  // along with the stream's events.
  auto run_failing = [](GraphNode<Json> node) {
    auto graph = new_graph();
    graph.add_node("n", std::move(node));
    graph.set_entry("n");
    auto compiled = std::move(graph).compile();
    std::vector<std::string> events = stream_events(compiled, Json::object(), "t");
    return std::make_pair(error_text([&] { compiled->invoke(Json::object()); }), events);
  };
  // A core error passes through unchanged.
  auto [core_text, core_events] = run_failing([](Json) -> NodeOutput {
    throw core::Error::provider("send: refused");
  });
  EXPECT_EQ(core_text, "provider error: send: refused");
  EXPECT_EQ(core_events, names({"graph_start t", "node_start n 1", "node_error n 1 provider error: send: refused",
                                 "failed: provider error: send: refused"}));
  // Any other exception ends the task abnormally: no event for it, only the run's failure.
  auto [panic_text, panic_events] = run_failing([](Json) -> NodeOutput { throw std::runtime_error("boom"); });
  EXPECT_EQ(panic_text, "node `boom` panicked");
  EXPECT_EQ(panic_events, names({"graph_start t", "node_start n 1", "failed: node `boom` panicked"}));
}

TEST(Scheduler, EventsFollowTheRunsOrder) {
  // Node c has to reach the compiled graph it is part of, which does not exist yet when the node
  // is added. The holder is captured now and filled after compile, before the run starts.
  auto compiled_holder = std::make_shared<std::shared_ptr<const CompiledGraph<Json>>>();
  std::atomic<std::size_t> checkpoints_seen_by_second_step = 0;
  auto graph = new_graph();
  graph.add_node("a", visits("a"));
  graph.add_node("b", visits("b"));
  graph.add_node("c", [&, compiled_holder](Json) {
    // Read from inside the second superstep: finding one checkpoint shows that the first superstep
    // was stored before the next one began.
    checkpoints_seen_by_second_step = (*compiled_holder)->checkpointer()->list("t").size();
    return NodeOutput::with_update(Json{{"trail", {"c"}}});
  });
  graph.set_entry("a");
  graph.set_entry("b");
  graph.add_edge("a", "c");
  graph.add_edge("c", std::string(kEnd));
  auto compiled = std::move(graph).compile();
  *compiled_holder = compiled;
  auto events = stream_events(compiled, Json::object(), "t");
  // One line for the graph's start, one for its end, and a start and an end for each of a, b and
  // c. The fixed indexes below rely on this count.
  ASSERT_EQ(events.size(), 8u);
  EXPECT_EQ(events.front(), "graph_start t");
  EXPECT_EQ(events.back(), "graph_end t 2");
  for (const char* node : {"a 1", "b 1", "c 2"}) {
    auto start = std::find(events.begin(), events.end(), fmt::format("node_start {}", node));
    // node_end lines carry the update after the step number, so they are matched by prefix,
    // whereas node_start lines are matched whole.
    auto end = std::find_if(events.begin(), events.end(),
                            [&](const std::string& line) { return line.rfind(fmt::format("node_end {}", node), 0) == 0; });
    ASSERT_NE(start, events.end());
    ASSERT_NE(end, events.end());
    EXPECT_LT(start, end) << node;
  }
  EXPECT_EQ(events[5], "node_start c 2");  // after both results of the first superstep
  EXPECT_EQ(events[6], R"(node_end c 2 {"trail":["c"]})");
  EXPECT_EQ(checkpoints_seen_by_second_step.load(), 1u);
  // The graph owns node c, c owns the holder and the holder owns the graph. Emptying it breaks
  // this ring of shared pointers, which would otherwise keep itself alive.
  compiled_holder->reset();
}

// The node still counts as a superstep and still gets its node_end, with null as the update, while
// the input comes back as it was.
TEST(Scheduler, ANullUpdateMakesNoMergeButIsStillReported) {
  auto graph = new_graph();
  graph.add_node("quiet", [](Json) { return NodeOutput{}; });
  graph.set_entry("quiet");
  auto compiled = std::move(graph).compile();
  EXPECT_EQ(stream_events(compiled, Json{{"x", 1}}, "t"),
            names({"graph_start t", "node_start quiet 1", "node_end quiet 1 null", "graph_end t 1"}));
  EXPECT_EQ(compiled->invoke(Json{{"x", 1}}), (Json{{"x", 1}}));
}

// The frontier is stored as edges and sends produced it, before duplicates and the end are sorted
// out. After a it reads b, b, __end__, yet b runs once, as the single pending send in the second
// checkpoint shows.
TEST(Scheduler, CheckpointsListTheNextFrontierAsCollected) {
  auto graph = new_graph();
  graph.add_node("a", visits("a"));
  graph.add_node("b", [](Json) { return NodeOutput{}.add_send({"c", Json{{"k", 1}}}); });
  graph.add_node("c", visits("c"));
  graph.set_entry("a");
  graph.add_edge("a", "b");
  graph.add_edge("a", "b");
  graph.add_edge("a", std::string(kEnd));
  auto compiled = std::move(graph).compile();
  compiled->invoke(Json::object(), "t");
  auto checkpoints = compiled->checkpointer()->list("t");
  ASSERT_EQ(checkpoints.size(), 3u);
  EXPECT_EQ(checkpoints[0].next_nodes, names({"b", "b", "__end__"}));
  EXPECT_TRUE(checkpoints[0].pending_sends.empty());
  EXPECT_TRUE(checkpoints[1].next_nodes.empty());
  // Sends are kept apart from next_nodes together with their override, so the task's input can be
  // made from the checkpoint.
  EXPECT_EQ(checkpoints[1].pending_sends, (std::vector<PendingSend>{{"c", Json{{"k", 1}}}}));
  EXPECT_EQ(checkpoints[2].step, 3u);
  EXPECT_TRUE(checkpoints[2].next_nodes.empty());
  EXPECT_EQ(decode_state(checkpoints[2].state), (Json{{"trail", {"a", "c"}}}));  // k stayed in c's own copy
}

// The check looks at the frontier as a whole before any of it runs. a is therefore held back along
// with b, and the checkpoint has step 0 with both names.
TEST(Scheduler, InterruptBeforeStoresTheWholeFrontier) {
  auto graph = new_graph();
  graph.add_node("a", visits("a"));
  graph.add_node("b", visits("b"));
  graph.set_entry("a");
  graph.set_entry("b");
  graph.interrupt_before("b");
  auto compiled = std::move(graph).compile();
  // Streaming under "s" keeps this run's checkpoint apart from the one that invoke leaves under
  // "t", which is examined and resumed below.
  EXPECT_EQ(stream_events(compiled, Json::object(), "s"), names({"graph_start s", "interrupt b 0 null", "failed: interrupted at node `b`"}));
  EXPECT_EQ(error_text([&] { compiled->invoke(Json::object(), "t"); }), "interrupted at node `b`");
  auto checkpoint = compiled->checkpointer()->latest("t");
  ASSERT_TRUE(checkpoint.has_value());
  EXPECT_EQ(checkpoint->step, 0u);
  EXPECT_EQ(checkpoint->next_nodes, names({"a", "b"}));
  EXPECT_EQ(checkpoint->pending_interrupt, (PendingInterrupt{"b", nullptr}));
  // Resuming runs the frontier without stopping at b again.
  EXPECT_EQ(sorted_trail_of(compiled->resume("t", Json::object())), (std::vector<Json>{"a", "b"}));
}

// The pause comes after a's update has been merged and its successors resolved. The checkpoint
// therefore holds the trail [a] and the frontier b, __end__, which is what a later resume needs to
// go on without running a again.
TEST(Scheduler, InterruptAfterKeepsTheUpdateAndTheSuccessors) {
  auto graph = new_graph();
  graph.add_node("a", visits("a"));
  graph.add_node("b", visits("b"));
  graph.set_entry("a");
  graph.add_edge("a", "b");
  graph.add_edge("a", std::string(kEnd));
  graph.interrupt_after("a");
  auto compiled = std::move(graph).compile();
  EXPECT_EQ(stream_events(compiled, Json::object(), "s"),
            names({"graph_start s", "node_start a 1", R"(node_end a 1 {"trail":["a"]})", "interrupt a 1 null",
                   "failed: interrupted at node `a`"}));
  EXPECT_EQ(error_text([&] { compiled->invoke(Json::object(), "t"); }), "interrupted at node `a`");
  auto checkpoints = compiled->checkpointer()->list("t");
  ASSERT_EQ(checkpoints.size(), 1u);
  EXPECT_EQ(checkpoints[0].step, 1u);
  EXPECT_EQ(decode_state(checkpoints[0].state), (Json{{"trail", {"a"}}}));
  EXPECT_EQ(checkpoints[0].next_nodes, names({"b", "__end__"}));
  EXPECT_EQ(checkpoints[0].pending_interrupt, (PendingInterrupt{"a", nullptr}));
}

// Once fast has asked for the pause, the superstep does not wait for slow. Its update is missing
// from the stored state and its successor after_slow from the stored frontier.
TEST(Scheduler, AnInterruptAfterOneNodeAbortsTheUncollectedRest) {
  std::atomic<bool> slow_started = false;
  std::atomic<bool> slow_cancelled = false;
  auto graph = new_graph();
  // Waits until slow is inside its body, so that the cancellation meets a running node and not one
  // that is still queued.
  graph.add_node("fast", [&](Json) {
    while (!slow_started) std::this_thread::sleep_for(1ms);
    return NodeOutput::with_update(Json{{"trail", {"fast"}}});
  });
  graph.add_node("slow", [&](Json) -> NodeOutput {
    slow_started = true;
    try {
      runtime::sleep_for(30s);
    } catch (const runtime::Cancelled&) {
      slow_cancelled = true;
      throw;
    }
    return NodeOutput::with_update(Json{{"trail", {"slow"}}});
  });
  graph.add_node("after_slow", visits("after_slow"));
  graph.set_entry("fast");
  graph.set_entry("slow");
  graph.add_edge("slow", "after_slow");
  graph.interrupt_after("fast");
  auto compiled = std::move(graph).compile();
  EXPECT_EQ(error_text([&] { compiled->invoke(Json::object(), "t"); }), "interrupted at node `fast`");
  auto checkpoint = compiled->checkpointer()->latest("t");
  EXPECT_EQ(decode_state(checkpoint->state), (Json{{"trail", {"fast"}}}));
  EXPECT_TRUE(checkpoint->next_nodes.empty());
  // slow may still be unwinding when invoke throws, so the flag is polled for up to 5 s (1000
  // times 5 ms) and not read just once.
  for (int wait = 0; wait < 1000 && !slow_cancelled; ++wait) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(slow_cancelled.load());
}

// The run produces 84 events for a channel that holds 64. With nobody reading it must stop at a
// full channel, neither dropping events nor growing the queue, and carry on once reading begins.
TEST(Scheduler, AStreamWhoseConsumerStopsReadingHoldsTheRunUp) {
  auto graph = new_graph();
  graph.add_node("fan", [](Json) {
    NodeOutput output;
    for (int index = 0; index < 40; ++index) output.add_send({"leaf", nullptr});
    return output;
  });
  graph.add_node("leaf", [](Json) { return NodeOutput{}; });
  graph.set_entry("fan");
  auto compiled = std::move(graph).compile();
  auto [sender, receiver] = runtime::channel<StreamItem>(64);
  // The sender is moved into the task and from there into stream_task, so no copy stays behind
  // here. The lambda is mutable because it moves from its own capture.
  auto run = runtime::spawn([compiled, sender = std::move(sender)]() mutable {
    compiled->stream_task(Json::object(), "t", std::move(sender));
  });
  for (int wait = 0; wait < 1000 && receiver.size() < 64; ++wait) std::this_thread::sleep_for(2ms);
  // Gives a run that ignored the channel's capacity time to overshoot or finish, which the next
  // two checks would then notice.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(receiver.size(), 64u);
  EXPECT_FALSE(run.is_finished());
  std::size_t received = 0;
  std::string last;
  // Draining makes room for the remaining 20 events. The loop ends when recv yields nothing more.
  while (auto event = receiver.recv()) {
    ++received;
    last = describe(*event);
  }
  // Has to come after the draining: waiting for the run while it is itself waiting for room would
  // never return.
  run.get();
  EXPECT_EQ(received, 1u + 2 + 80 + 1);  // start, fan's two, 40 leaves' two each, end
  EXPECT_EQ(last, "graph_end t 2");
}

// One place in the channel is fewer than the events of this run. If a departed reader counted as a
// full channel, stream_task would block this very thread. The stored checkpoint shows that the
// superstep was completed all the same.
TEST(Scheduler, AStreamWhoseConsumerLeftDoesNotHoldTheRunUp) {
  auto graph = new_graph();
  graph.add_node("a", visits("a"));
  graph.set_entry("a");
  auto compiled = std::move(graph).compile();
  auto [sender, receiver] = runtime::channel<StreamItem>(1);
  { auto gone = std::move(receiver); }
  compiled->stream_task(Json::object(), "t", std::move(sender));
  EXPECT_EQ(compiled->checkpointer()->list("t").size(), 1u);
}

// The cancel is sent only after the node has reported itself started, so it has to reach a body
// that is already sleeping, through the task that called invoke.
TEST(Scheduler, AbandoningTheRunCancelsItsNodes) {
  std::atomic<bool> node_started = false;
  std::atomic<bool> node_cancelled = false;
  auto graph = new_graph();
  graph.add_node("wait", [&](Json) -> NodeOutput {
    node_started = true;
    try {
      runtime::sleep_for(30s);
    } catch (const runtime::Cancelled&) {
      node_cancelled = true;
      throw;
    }
    return NodeOutput{};
  });
  graph.set_entry("wait");
  auto compiled = std::move(graph).compile();
  auto run = runtime::spawn([compiled] { return compiled->invoke(Json::object()); });
  while (!node_started) std::this_thread::sleep_for(1ms);
  run.cancel();
  EXPECT_THROW(run.get(), std::exception);
  // The node's flag is polled with a 5 s limit, so the check does not rely on it being set the
  // moment get() throws.
  for (int wait = 0; wait < 1000 && !node_cancelled; ++wait) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(node_cancelled.load());
}

TEST(Scheduler, TheLoopAndItsNodesRunOnTheCallingThread) {
  const auto caller = std::this_thread::get_id();
  std::atomic<int> on_caller = 0;
  std::atomic<int> elsewhere = 0;
  // Both atomics are lvalues of the same type, so the conditional yields the chosen counter itself
  // and the increment lands on it.
  const auto where = [&](Json) {
    ++(std::this_thread::get_id() == caller ? on_caller : elsewhere);
    return NodeOutput{};
  };
  auto graph = new_graph();
  graph.add_node("one", where);
  graph.add_node("fan", [](Json) {
    NodeOutput output;
    for (int index = 0; index < 4; ++index) output.add_send({"wide", nullptr});
    return output;
  });
  graph.add_node("wide", where);
  graph.set_entry("one");
  graph.add_edge("one", "fan");
  (void)std::move(graph).compile()->invoke(Json::object());
  // The loop's thread is the first runner of a wide superstep too.
  EXPECT_GE(on_caller.load(), 2);
  EXPECT_EQ(on_caller.load() + elsewhere.load(), 5);
}

// A loop stuck in a node that waits for the shared lock (a Python node
// waiting for the interpreter lock) brings no runner: it would only queue
// for the lock too. The same node blocked otherwise does bring one (above).
TEST(Scheduler, ALoopWaitingForTheSharedLockBringsNoRunner) {
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> has_waited = false;
  std::atomic<int> elsewhere = 0;
  auto graph = new_graph();
  graph.add_node("fan", [](Json) {
    NodeOutput output;
    for (int index = 0; index < 4; ++index) output.add_send({"wide", nullptr});
    return output;
  });
  graph.add_node("wide", [&](Json) {
    if (std::this_thread::get_id() != caller) ++elsewhere;
    // The exchange returns false to the first body alone, so exactly one activation waits and the
    // others return at once.
    if (!has_waited.exchange(true)) {
      // Must stay alive for the whole sleep: it marks this thread as waiting for the shared lock
      // and not as blocked in some other way.
      runtime::SharedLockWait waiting;
      std::this_thread::sleep_for(30ms);  // a few hundred of the watcher's looks
    }
    return NodeOutput{};
  });
  graph.set_entry("fan");
  (void)std::move(graph).compile()->invoke(Json::object());
  EXPECT_TRUE(has_waited.load());
  // All four activations ran on the calling thread, one after another, although the first held it
  // for 30 ms.
  EXPECT_EQ(elsewhere.load(), 0);
}

// A thread that runs the nodes itself parks in no wait while they run: the
// loop must still let its ticker (a Python main thread's signal checks)
// cancel the run between activations.
TEST(Scheduler, ATickerCancelsARunOfBusyNodesBetweenActivations) {
  // The limit is set so high that it cannot end the run first: a billion supersteps of 200 us each
  // would take more than two days.
  auto graph = new_graph(16, 1'000'000'000);
  graph.add_node("spin", [](Json) {
    // Spins instead of sleeping, because a sleep could itself be the place where the ticker gets
    // its turn, and the test is about a run that offers none.
    const auto until = std::chrono::steady_clock::now() + 200us;
    while (std::chrono::steady_clock::now() < until) {
    }
    return NodeOutput{};
  });
  graph.set_entry("spin");
  graph.add_edge("spin", "spin");
  auto compiled = std::move(graph).compile();
  // scope and context are declared before the ticker and so outlive it, which the callback needs
  // because it reaches both through raw pointers.
  runtime::CancelScope scope;
  struct Context {
    runtime::CancelScope* scope;
    std::chrono::steady_clock::time_point cancel_at;
  } context{&scope, std::chrono::steady_clock::now() + 50ms};
  // Called about every 5 ms, the callback does nothing until 50 ms have passed and then cancels
  // the scope. The run is thus well under way when it is stopped.
  runtime::WaitTicker ticker(
      5ms,
      [](void* raw) {
        auto* context = static_cast<Context*>(raw);
        if (std::chrono::steady_clock::now() >= context->cancel_at) context->scope->cancel();
      },
      &context);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW((void)compiled->invoke(Json::object()), runtime::Cancelled);
  // A generous bound for slow machines. The graph loops on itself, so without the cancellation
  // invoke would run far past it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

// A graph whose reducer refuses an update holding "bad".
StateGraph<Json> graph_refusing_bad_updates() {
  return StateGraph<Json>(
      [](Json state, const Json& update) -> Json {
        // Throwing from the reducer stands for a merge that cannot be done; other updates go to
        // the ordinary JSON reducer.
        if (update.contains("bad")) throw GraphError::serialization("cannot merge");
        return json_state_reducer(std::move(state), update);
      },
      16, 25);
}

// The reducer is used in two places, and a throw from either must end the run with the same text.
// On "t" fan's send fails while w's input is being made, in the second superstep. On "u" direct's
// own update fails in the first, so nothing is stored.
TEST(Scheduler, ReducerFailuresFailTheRun) {
  auto graph = graph_refusing_bad_updates();
  graph.add_node("fan", [](Json) { return NodeOutput{}.add_send({"w", Json{{"bad", 1}}}); });
  graph.add_node("w", visits("w"));
  graph.add_node("direct", [](Json) { return NodeOutput::with_update(Json{{"bad", 1}}); });
  graph.set_entry("fan");
  // Adds direct to the first frontier when the input has that key. Otherwise the router returns an
  // empty list and fan, the fixed entry, runs alone.
  graph.add_conditional_edges(std::string(kStart), [](const Json& state) {
    return state.contains("direct") ? names({"direct"}) : std::vector<std::string>{};
  });
  auto compiled = std::move(graph).compile();
  // For a forked task's input, and for a node's update.
  EXPECT_EQ(error_text([&] { compiled->invoke(Json::object(), "t"); }), "serialization: cannot merge");
  EXPECT_EQ(error_text([&] { compiled->invoke(Json{{"direct", true}}, "u"); }), "serialization: cannot merge");
  EXPECT_EQ(compiled->checkpointer()->list("t").size(), 1u);  // fan's superstep completed
  EXPECT_TRUE(compiled->checkpointer()->list("u").empty());
}

// A wide superstep announces an activation only once its input is made: one
// whose merge fails has no start event.
TEST(Scheduler, AWideSuperstepAnnouncesNoActivationWhoseInputFailed) {
  auto graph = graph_refusing_bad_updates();
  graph.add_node("fan", [](Json) {
    // The first send merges and is announced; the second does not. This leaves a single node_start
    // for w, followed by the run's failure with no end or error event for the announced one.
    return NodeOutput{}.add_send({"w", Json{{"ok", 1}}}).add_send({"w", Json{{"bad", 1}}});
  });
  graph.add_node("w", visits("w"));
  graph.set_entry("fan");
  EXPECT_EQ(stream_events(std::move(graph).compile(), Json::object(), "t"),
            names({"graph_start t", "node_start fan 1", "node_end fan 1 null", "node_start w 2",
                   "failed: serialization: cannot merge"}));
}

// The embedded run starts from the parent's state and hands back all of it, which the parent's
// reducer appends to what it already has. A list of n items thus becomes 2n + 1 long: 1, then 3,
// then 7.
TEST(Subgraph, ReturnsTheWholeFinalStateAsItsUpdate) {
  auto inner = new_graph();
  inner.add_node("inner", appends("items", "inner"));
  inner.set_entry("inner");
  auto inner_compiled = std::move(inner).compile();

  auto outer = new_graph();
  // One compiled graph serves both nodes and is also invoked directly at the end, so embedding it
  // does not use it up.
  outer.add_node("team", subgraph_node(inner_compiled));
  outer.add_node("again", subgraph_node(inner_compiled));
  outer.set_entry("team");
  outer.add_edge("team", "again");
  auto state = std::move(outer).compile()->invoke(Json{{"items", {"parent"}}});
  // team: [parent] + [parent, inner]; again: that + itself + [inner].
  EXPECT_EQ(state["items"], Json::array({"parent", "parent", "inner", "parent", "parent", "inner", "inner"}));
  // The embedded graph is still a graph of its own.
  EXPECT_EQ(inner_compiled->invoke(Json::object())["items"], Json::array({"inner"}));
}

// To the outer graph the inner pause is a failure of the node sub, and its text gains the
// "subgraph: " prefix.
TEST(Subgraph, PrefixesTheEmbeddedRunsFailure) {
  auto inner = new_graph();
  inner.add_node("x", visits("x"));
  inner.set_entry("x");
  inner.interrupt_before("x");
  auto outer = new_graph();
  outer.add_node("sub", subgraph_node(std::move(inner).compile()));
  outer.set_entry("sub");
  auto compiled = std::move(outer).compile();
  EXPECT_EQ(error_text([&] { compiled->invoke(Json::object()); }), "subgraph: interrupted at node `x`");
}

}  // namespace
}  // namespace tarnwick::graph

namespace tarnwick::graph {
namespace {

// The end's name may be registered as a node and the graph still compiles, but reaching it
// finishes the run without calling the body.
TEST(Scheduler, ANodeNamedEndNeverRuns) {
  std::atomic<int> end_calls = 0;
  auto graph = testing::new_graph();
  graph.add_node(std::string(kEnd), [&](Json) {
    ++end_calls;
    return NodeOutput{};
  });
  graph.add_node("a", testing::visits("a"));
  graph.set_entry("a");
  graph.add_edge("a", std::string(kEnd));
  auto compiled = std::move(graph).compile();
  EXPECT_EQ(compiled->invoke(Json::object()), (Json{{"trail", {"a"}}}));
  EXPECT_EQ(end_calls.load(), 0);
}

// Eight threads run one compiled graph 20 times each, with a compiled subgraph shared between
// them. Each run must see its own state alone: a leak from another run would show as more than
// eight entries in "sum" or a second "inner".
TEST(Scheduler, ManyRunsOfOneGraphAtOnce) {
  auto inner = testing::new_graph();
  inner.add_node("inner", testing::appends("items", "inner"));
  inner.set_entry("inner");
  auto shared_inner = std::move(inner).compile();

  auto graph = testing::new_graph(4);
  graph.add_node("fan", [](Json) {
    NodeOutput output;
    for (int index = 0; index < 8; ++index) output.add_send({"leaf", Json{{"i", index}}});
    return output;
  });
  graph.add_node("leaf", [](Json state) { return NodeOutput::with_update(Json{{"sum", {state["i"]}}}); });
  graph.add_node("sub", subgraph_node(shared_inner));
  // fan and sub form the first superstep and the eight leaves the second, so a run stores two
  // checkpoints.
  graph.set_entry("fan");
  graph.set_entry("sub");
  auto compiled = std::move(graph).compile();

  constexpr int kCallers = 8;
  constexpr int kRunsEach = 20;
  std::vector<std::thread> callers;
  std::atomic<int> good = 0;
  for (int caller = 0; caller < kCallers; ++caller) {
    callers.emplace_back([&, caller] {
      for (int run = 0; run < kRunsEach; ++run) {
        // Half the callers share one thread id: their checkpoints interleave.
        const std::string thread_id = caller % 2 == 0 ? "shared" : "own" + std::to_string(caller);
        auto state = compiled->invoke(Json::object(), thread_id);
        // Only the size of "sum" is compared, since the leaves' updates are merged in the order
        // they finish.
        if (state["sum"].size() == 8 && state["items"] == Json::array({"inner"})) ++good;
      }
    });
  }
  // The counter and the checkpoint lists are read after all callers have joined, when no run can
  // still add to them.
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(good.load(), kCallers * kRunsEach);
  // Callers 0, 2, 4 and 6 write to "shared": 4 callers times 20 runs times 2 checkpoints is 160,
  // with none lost or overwritten by the interleaving. Caller 1 alone writes 40 to "own1".
  EXPECT_EQ(compiled->checkpointer()->list("shared").size(), static_cast<std::size_t>(kCallers / 2 * kRunsEach * 2));
  EXPECT_EQ(compiled->checkpointer()->list("own1").size(), static_cast<std::size_t>(kRunsEach * 2));
}

}  // namespace
}  // namespace tarnwick::graph
