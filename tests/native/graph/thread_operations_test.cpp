/*
 * Runs small graphs against their checkpointers and checks what the stored checkpoints allow
 * afterwards: resuming, listing, forking, rewinding and clearing a thread. A typical test invokes
 * a compiled graph under a thread id, lets it finish, fail or stop at an interrupt, and then
 * resumes or reads that thread. The graph and the store returned by checkpointer() work on the
 * same records, so a fork, rewind or put made on the store decides where the next resume starts.
 * An interrupt reaches the caller as a GraphError, so a run meant to stop has to be caught before
 * the test can go on.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "graph_test_support.hpp"

namespace tarnwick::graph {
namespace {

using testing::appends;
using testing::error_text;
using testing::names;
using testing::new_graph;
using testing::steps_of;
using testing::visits;

// a -> b -> end, optionally interrupted before b.
testing::Compiled chain_a_b(bool interrupt_before_b) {
  // The nodes add their names to the list under "trail", so the final state shows which nodes ran
  // and in what order; a node run twice would appear twice.
  auto graph = new_graph();
  graph.add_node("a", visits("a"));
  graph.add_node("b", visits("b"));
  graph.set_entry("a");
  graph.add_edge("a", "b");
  graph.add_edge("b", std::string(kEnd));
  if (interrupt_before_b) graph.interrupt_before("b");
  return std::move(graph).compile();
}

TEST(Resume, FailsForAThreadWithoutCheckpoints) {
  // Resume does not fall back to starting at the entry node: without a checkpoint it fails.
  auto compiled = chain_a_b(false);
  EXPECT_EQ(error_text([&] { compiled->resume("never-ran", Json::object()); }),
            "checkpoint error: no checkpoint for never-ran");
}

TEST(Resume, ContinuesAfterAnInterruptBefore) {
  auto compiled = chain_a_b(true);
  EXPECT_EQ(error_text([&] { compiled->invoke(Json::object(), "t"); }), "interrupted at node `b`");
  auto history = compiled->state_history("t");
  // Two records share step 1: the one stored after a ran, and the one stored for the stop before
  // b. Only the second has a pending interrupt, with a null payload because the graph's setting
  // caused it and not a node.
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].step, 1u);
  EXPECT_EQ(history[0].next_nodes, names({"b"}));
  EXPECT_FALSE(history[0].pending_interrupt.has_value());
  EXPECT_EQ(history[1].step, 1u);
  EXPECT_EQ(history[1].pending_interrupt, (PendingInterrupt{"b", nullptr}));
  EXPECT_EQ(history[1].state, (Json{{"trail", {"a"}}}));
  EXPECT_EQ(history[1].thread_id, "t");

  // The interrupt before b is still set in the graph, but the resume passes it once and runs b;
  // otherwise the thread could never get beyond it.
  EXPECT_EQ(compiled->resume("t", Json::object()), (Json{{"trail", {"a", "b"}}}));
  history = compiled->state_history("t");
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[2].step, 2u);  // the resumed run numbers on from the thread's latest step
  EXPECT_EQ(history[2].next_nodes, names({"__end__"}));
  EXPECT_FALSE(history[2].pending_interrupt.has_value());
}

// Numbered on from the thread, a resumed run still has its own recursion
// limit: a -> b -> c under a limit of 3, stopped before c after two
// supersteps, resumes as step 3 and ends (1 superstep of its own).
TEST(Resume, NumbersOnFromTheThreadButCountsItsOwnSupersteps) {
  auto graph = new_graph(16, 3);
  for (const char* name : {"a", "b", "c"}) graph.add_node(name, visits(name));
  graph.set_entry("a");
  graph.add_edge("a", "b");
  graph.add_edge("b", "c");
  graph.interrupt_before("c");
  auto compiled = std::move(graph).compile();
  EXPECT_EQ(error_text([&] { compiled->invoke(Json::object(), "t"); }), "interrupted at node `c`");
  EXPECT_EQ(compiled->resume("t", Json::object()), (Json{{"trail", {"a", "b", "c"}}}));
  EXPECT_EQ(steps_of(compiled->checkpointer()->list("t")), (std::vector<std::uint64_t>{1, 2, 2, 3}));
  // Forked at step 2, the copy resumes at the interrupt and numbers on from it.
  EXPECT_EQ(compiled->checkpointer()->fork_at("t", 2, "f"), 3u);
  EXPECT_EQ(compiled->resume("f", Json::object()), (Json{{"trail", {"a", "b", "c"}}}));
  EXPECT_EQ(steps_of(compiled->checkpointer()->list("f")), (std::vector<std::uint64_t>{1, 2, 2, 3}));
}

// Nobody can name the thread of a run without a thread id: its checkpoints
// go with the run, also those of a sub graph's runs, and runs that start in
// the same millisecond never share a timeline.
TEST(Invoke, RunsWithoutAThreadIdLeaveNoCheckpoints) {
  auto inner = new_graph();
  inner.add_node("x", visits("x"));
  inner.set_entry("x");
  // Kept in a shared pointer so that the inner graph's own store can be examined after the runs.
  std::shared_ptr<const CompiledGraph<Json>> shared_inner = std::move(inner).compile();
  auto outer = new_graph();
  outer.add_node("a", visits("a"));
  outer.add_node("sub", subgraph_node(shared_inner));
  outer.set_entry("a");
  outer.add_edge("a", "sub");
  auto compiled = std::move(outer).compile();

  std::vector<std::thread> callers;
  std::atomic<int> good = 0;
  for (int caller = 0; caller < 4; ++caller) {
    callers.emplace_back([&] {
      for (int run = 0; run < 200; ++run) {
        // The outer a gives ["a"]; the sub graph starts from that and ends with ["a", "x"]; its
        // result is then appended to the outer trail, giving ["a", "a", "x"]. Runs that mixed
        // their timelines would give another trail, and the count below would miss 800.
        if (compiled->invoke(Json::object()) == Json{{"trail", {"a", "a", "x"}}}) ++good;
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(good.load(), 800);
  for (const auto& graph : {compiled, shared_inner}) {
    // thread_count() is called on the in-memory type, hence the cast; the assert stops the test if
    // a graph has another kind of store.
    auto store = std::dynamic_pointer_cast<InMemoryCheckpointer>(graph->checkpointer());
    ASSERT_TRUE(store);
    EXPECT_EQ(store->thread_count(), 0u);
  }
  // A named thread still keeps its checkpoints.
  compiled->invoke(Json::object(), "kept");
  // One record for each of the two supersteps, a and sub. The sub graph's supersteps are not
  // counted in this thread.
  EXPECT_EQ(compiled->checkpointer()->list("kept").size(), 2u);
}

TEST(Resume, MergesTheUpdateBeforeAnythingRuns) {
  struct Case {
    Json update;
    Json expected_k;
  };
  // A list update is appended to the stored list, a plain value replaces it, and an empty object
  // changes nothing.
  const Case cases[] = {
      {Json{{"k", {3}}}, Json::array({1, 2, 3})},
      {Json{{"k", 5}}, Json(5)},
      {Json::object(), Json::array({1, 2})},
  };
  for (const auto& c : cases) {
    auto graph = new_graph();
    // Copies k as the node sees it, so the result shows whether the update was merged before the
    // node ran or only afterwards.
    graph.add_node("read", [](Json state) { return NodeOutput::with_update(Json{{"read", state["k"]}}); });
    graph.set_entry("read");
    graph.interrupt_before("read");
    auto compiled = std::move(graph).compile();
    // Stops before the entry node, when no node has run yet; the thread can be resumed all the
    // same, so the stop itself stores a checkpoint.
    EXPECT_THROW(compiled->invoke(Json{{"k", {1, 2}}}, "t"), GraphError);
    auto state = compiled->resume("t", c.update);
    EXPECT_EQ(state["k"], c.expected_k) << c.update.dump();
    EXPECT_EQ(state["read"], c.expected_k) << "the interrupted node runs on the merged state";
  }
}

TEST(Resume, AFinishedThreadReturnsItsStateAndStoresNothing) {
  auto compiled = chain_a_b(false);
  const Json final_state = compiled->invoke(Json::object(), "t");
  const auto stored = compiled->checkpointer()->list("t").size();
  EXPECT_EQ(compiled->resume("t", Json::object()), final_state);
  // The update shows in the returned state only. With no node left to run nothing is stored, so
  // the count below stays as it was after the invoke.
  EXPECT_EQ(compiled->resume("t", Json{{"x", 1}}), (Json{{"trail", {"a", "b"}}, {"x", 1}}));
  EXPECT_EQ(compiled->checkpointer()->list("t").size(), stored);
}

TEST(Resume, AFailedSuperstepIsRunAgain) {
  // Declared before the graph because the node captures it by reference and counts in it across
  // both runs.
  std::atomic<int> attempts = 0;
  auto graph = new_graph();
  graph.add_node("a", visits("a"));
  graph.add_node("flaky", [&](Json) -> NodeOutput {
    if (++attempts == 1) throw GraphError::other("first attempt fails");
    return NodeOutput::with_update(Json{{"trail", {"flaky"}}});
  });
  graph.set_entry("a");
  graph.add_edge("a", "flaky");
  auto compiled = std::move(graph).compile();
  EXPECT_EQ(error_text([&] { compiled->invoke(Json::object(), "t"); }), "first attempt fails");
  // The trail has "a" once: the resume starts at the superstep that failed and does not repeat the
  // one before it.
  EXPECT_EQ(compiled->resume("t", Json::object()), (Json{{"trail", {"a", "flaky"}}}));

  // A thread whose very first superstep failed has nothing to resume from.
  auto failing = new_graph();
  failing.add_node("x", [](Json) -> NodeOutput { throw GraphError::other("no"); });
  failing.set_entry("x");
  auto failing_compiled = std::move(failing).compile();
  EXPECT_THROW(failing_compiled->invoke(Json::object(), "u"), GraphError);
  EXPECT_EQ(error_text([&] { failing_compiled->resume("u", Json::object()); }), "checkpoint error: no checkpoint for u");
}

TEST(Resume, ANodeInBothInterruptSetsStopsAgainAfterItRan) {
  auto graph = new_graph();
  graph.add_node("a", visits("a"));
  graph.add_node("b", visits("b"));
  graph.set_entry("a");
  graph.add_edge("a", "b");
  graph.interrupt_before("a");
  graph.interrupt_after("a");
  auto compiled = std::move(graph).compile();
  EXPECT_EQ(error_text([&] { compiled->invoke(Json::object(), "t"); }), "interrupted at node `a`");
  // Stopped before a, this resume runs a and stops after it. Both stops give the same text, so the
  // next nodes checked below tell them apart: after the second stop only b is left.
  EXPECT_EQ(error_text([&] { compiled->resume("t", Json::object()); }), "interrupted at node `a`");
  EXPECT_EQ(compiled->checkpointer()->latest("t")->next_nodes, names({"b"}));
  EXPECT_EQ(compiled->resume("t", Json::object()), (Json{{"trail", {"a", "b"}}}));
}

// A graph with parallel nodes, fan-out and a loop; interrupted and resumed at
// several points it must end exactly as an uninterrupted run does.
testing::Compiled busy_graph(const std::vector<std::string>& before, const std::vector<std::string>& after) {
  auto graph = new_graph(3);
  graph.add_node("plan", [](Json state) {
    // The round defaults to 0 and grows by one with each visit, so the three visits to plan write
    // 1, 2 and 3.
    NodeOutput output = NodeOutput::with_update(Json{{"log", {"plan"}}, {"round", state.value("round", 0) + 1}});
    // One send for each item from 0 to 3, so work runs four times a round, each with its own item.
    // These runs come on top of the plain edge from plan to audit.
    for (int item = 0; item < 4; ++item) output.add_send({"work", Json{{"item", item}}});
    return output;
  });
  graph.add_node("work", [](Json state) {
    const int item = state["item"].get<int>();
    return NodeOutput::with_update(Json{{"total", state.value("total", 0) + item}});
  });
  graph.add_node("audit", appends("log", "audit"));
  graph.add_node("review", appends("log", "review"));
  graph.set_entry("plan");
  graph.add_edge("plan", "audit");
  graph.add_edge("audit", "review");
  graph.add_conditional_edges("review", [](const Json& state) {
    // Reads the round plan has written: 1 and 2 lead back to plan, 3 ends the run. That makes
    // three passes through plan, audit and review, the nine log entries expected below.
    return state["round"].get<int>() < 3 ? names({"plan"}) : names({"__end__"});
  });
  for (const auto& node : before) graph.interrupt_before(node);
  for (const auto& node : after) graph.interrupt_after(node);
  return std::move(graph).compile();
}

TEST(Resume, InterruptThenResumeEndsAsAnUninterruptedRun) {
  const Json input = {{"log", Json::array()}, {"total", 100}};
  // The reference run has no interrupts and no thread id, so it leaves nothing behind for the
  // other runs to pick up.
  const Json expected = busy_graph({}, {})->invoke(input);
  EXPECT_EQ(expected["round"], 3);
  EXPECT_EQ(expected["log"], Json::array({"plan", "audit", "review", "plan", "audit", "review", "plan", "audit", "review"}));

  struct Case {
    std::vector<std::string> before;
    std::vector<std::string> after;
  };
  // Each case stops at least once in every round, on one side of a node or on both. The third has
  // its stops between plan and work, where the sends are waiting and have to survive the resume.
  const Case cases[] = {{{"review"}, {}}, {{}, {"audit"}}, {{"work"}, {"plan"}}, {{"plan", "audit"}, {"review"}}};
  for (const auto& c : cases) {
    auto compiled = busy_graph(c.before, c.after);
    int interrupts = 0;
    Json state;
    try {
      state = compiled->invoke(input, "t");
    } catch (const GraphError& error) {
      ASSERT_EQ(error.graph_kind(), GraphErrorKind::kInterrupted) << error.what();
      // Resumes with an empty update until a call returns a state instead of throwing. The cap
      // turns a thread that never gets past its interrupt into a failure rather than a hang.
      for (;;) {
        ++interrupts;
        ASSERT_LT(interrupts, 50);
        try {
          state = compiled->resume("t", Json::object());
          break;
        } catch (const GraphError& again) {
          ASSERT_EQ(again.graph_kind(), GraphErrorKind::kInterrupted) << again.what();
        }
      }
    }
    // Three rounds with at least one stop each. It also fails if the invoke ran through without
    // stopping, since the count is then 0.
    EXPECT_GE(interrupts, 3);
    EXPECT_EQ(state["log"], expected["log"]);
    EXPECT_EQ(state["round"], expected["round"]);
  }
}

TEST(History, ListsByStepWithEqualStepsInStoredOrder) {
  auto compiled = chain_a_b(false);
  EXPECT_TRUE(compiled->state_history("unknown").empty());
  compiled->invoke(Json::object(), "t");
  // A second invoke on the thread numbers from 1 again, unlike a resume. The records are stored as
  // steps 1, 2, 1, 2 and listed as 1, 1, 2, 2; within a step the first run's record comes first,
  // which the key "second" makes visible.
  compiled->invoke(Json{{"second", true}}, "t");
  auto history = compiled->state_history("t");
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ((std::vector<std::uint64_t>{history[0].step, history[1].step, history[2].step, history[3].step}),
            (std::vector<std::uint64_t>{1, 1, 2, 2}));
  EXPECT_FALSE(history[0].state.contains("second"));
  EXPECT_TRUE(history[1].state.contains("second"));
  EXPECT_FALSE(history[2].state.contains("second"));
  EXPECT_EQ(history[3].next_nodes, names({"__end__"}));
}

TEST(History, UnreadableStateBytes) {
  auto compiled = chain_a_b(false);
  Checkpoint broken;
  broken.thread_id = "t";
  broken.step = 1;
  broken.state = {0xc1};
  broken.next_nodes = {"b"};
  // Put straight into the store, which takes the bytes as they are; the failure comes only when
  // something decodes them. The history counts the record among all of the thread's, while resume
  // reads just the latest, so the two messages differ.
  compiled->checkpointer()->put(broken);
  // The same decoder's text, each naming the thread and the checkpoint.
  EXPECT_EQ(error_text([&] { compiled->state_history("t"); }),
            "checkpoint error: decode state: thread t, checkpoint 1 of 1 in stored order (step 1): malformed data at "
            "offset 0");
  EXPECT_EQ(error_text([&] { compiled->resume("t", Json::object()); }),
            "msgpack decode: thread t, latest checkpoint (step 1): malformed data at offset 0");
}

TEST(Fork, TheNewThreadResumesIndependently) {
  auto compiled = chain_a_b(true);
  EXPECT_THROW(compiled->invoke(Json{{"trail", {"source"}}}, "src"), GraphError);
  auto& store = *compiled->checkpointer();
  // Both records at step 1 are copied, so the copy holds the pending interrupt as well and can be
  // resumed like its source.
  EXPECT_EQ(store.fork_at("src", 1, "copy"), 2u);
  const auto copied = compiled->state_history("copy");
  ASSERT_EQ(copied.size(), 2u);
  EXPECT_EQ(copied[1].thread_id, "copy");
  // A copied record keeps the time of its original, not the time of the fork; only the thread id
  // changes.
  EXPECT_EQ(copied[1].ts_ms, compiled->state_history("src")[1].ts_ms);

  // The update is appended to the copied trail before b runs, so "fork" stands between "a" and
  // "b". The source, resumed afterwards, must not contain it.
  EXPECT_EQ(compiled->resume("copy", Json{{"trail", {"fork"}}}), (Json{{"trail", {"source", "a", "fork", "b"}}}));
  EXPECT_EQ(compiled->state_history("src").size(), 2u);  // untouched
  EXPECT_EQ(compiled->resume("src", Json::object()), (Json{{"trail", {"source", "a", "b"}}}));
  EXPECT_EQ(error_text([&] { store.fork_at("src", 1, "copy"); }),
            "checkpoint error: fork_at: target thread `copy` already has checkpoints");
}

TEST(Rewind, ResumesFromTheLastKeptCheckpoint) {
  auto compiled = chain_a_b(true);
  EXPECT_THROW(compiled->invoke(Json::object(), "t"), GraphError);
  compiled->resume("t", Json::object());  // finishes: steps 1, 1 (interrupt), 2
  auto& store = *compiled->checkpointer();
  EXPECT_EQ(steps_of(store.list("t")), (std::vector<std::uint64_t>{1, 1, 2}));

  // Back to the interrupt: resuming runs b again, as step 2 once more.
  EXPECT_EQ(store.rewind_to("t", 1), 1u);
  EXPECT_EQ(compiled->resume("t", Json{{"trail", {"again"}}}), (Json{{"trail", {"a", "again", "b"}}}));
  EXPECT_EQ(steps_of(store.list("t")), (std::vector<std::uint64_t>{1, 1, 2}));

  // Rewind a thread whose kept checkpoints end with the interrupt checkpoint.
  auto interrupted_only = chain_a_b(true);
  EXPECT_THROW(interrupted_only->invoke(Json::object(), "r"), GraphError);
  // A record added by hand after the interrupt, with other state and no next nodes. If the rewind
  // left it in place, the resume would find nothing to run instead of going on at b.
  interrupted_only->checkpointer()->put(Checkpoint{"r", 2, encode_state(Json{{"junk", true}}), {}, {}, {}, 0});
  EXPECT_EQ(interrupted_only->checkpointer()->rewind_to("r", 1), 1u);
  EXPECT_EQ(interrupted_only->checkpointer()->latest("r")->pending_interrupt, (PendingInterrupt{"b", nullptr}));
  EXPECT_EQ(interrupted_only->resume("r", Json::object()), (Json{{"trail", {"a", "b"}}}));
  EXPECT_EQ(error_text([&] { interrupted_only->checkpointer()->rewind_to("r", 7); }),
            "checkpoint error: rewind_to: thread `r` has no checkpoint at step 7");
}

TEST(ClearThread, ForgetsTheThread) {
  auto compiled = chain_a_b(true);
  EXPECT_THROW(compiled->invoke(Json::object(), "t"), GraphError);
  compiled->checkpointer()->delete_thread("t");
  // The interrupt goes with the thread: the error is the one for a thread that never ran, not a
  // restart at the entry node.
  EXPECT_EQ(error_text([&] { compiled->resume("t", Json::object()); }), "checkpoint error: no checkpoint for t");
  EXPECT_TRUE(compiled->state_history("t").empty());
  compiled->checkpointer()->delete_thread("t");  // again: still fine
}

TEST(RunContext, GeneratesAThreadIdFromTheClock) {
  auto compiled = chain_a_b(false);
  // The clock is read on both sides of the construction, so the time in the id must lie between
  // the two readings, ends included.
  const auto before = checkpoint_now_ms();
  RunContext<Json> context(*compiled, std::nullopt);
  const auto after = checkpoint_now_ms();
  ASSERT_EQ(context.thread_id.front(), 't');
  // stoull stops at the first character that is not a digit, so the check covers the leading
  // milliseconds and leaves open what may follow them.
  const auto millis = std::stoull(context.thread_id.substr(1));
  EXPECT_GE(millis, before);
  EXPECT_LE(millis, after);
  EXPECT_EQ(context.step, 0u);
  EXPECT_FALSE(context.resuming);
  EXPECT_FALSE(context.event_sender.has_value());
}

}  // namespace
}  // namespace tarnwick::graph
