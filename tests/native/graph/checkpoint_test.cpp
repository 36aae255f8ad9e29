/*
 * Checks the in-memory checkpoint store from outside: stored order, copies, run holds, rewinding,
 * forking, poisoning and concurrent writes, and last the millisecond clock. Checkpoints carry a
 * one-byte state that serves as a marker, because several may share a step and steps alone could
 * not tell them apart. Expected failures pass through one helper that checks the error kind and
 * hands back the text for an exact comparison. Each store test makes its own store, so no test
 * depends on another.
 */
#include "tarnwick/graph/checkpoint.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tarnwick/graph/error.hpp"

namespace tarnwick::graph {
namespace {

// The marker sets both the state and the timestamp: marker 3 gives state {3} and ts_ms 1003.
// Checkpoints at one step can thus differ in content.
Checkpoint make(std::string thread, std::uint64_t step, std::uint8_t marker = 0) {
  Checkpoint checkpoint;
  checkpoint.thread_id = std::move(thread);
  checkpoint.step = step;
  checkpoint.state = {marker};
  checkpoint.ts_ms = 1000 + marker;
  return checkpoint;
}

std::vector<std::uint64_t> steps(const std::vector<Checkpoint>& checkpoints) {
  std::vector<std::uint64_t> result;
  for (const auto& checkpoint : checkpoints) result.push_back(checkpoint.step);
  return result;
}

// Relies on each state holding at least one byte, as make() ensures; at(0) throws on an empty
// state.
std::vector<std::uint8_t> markers(const std::vector<Checkpoint>& checkpoints) {
  std::vector<std::uint8_t> result;
  for (const auto& checkpoint : checkpoints) result.push_back(checkpoint.state.at(0));
  return result;
}

// Returns the error text, or "succeeded" if the body returns normally, so a missing error fails
// the caller's comparison. Exceptions of other types pass through and fail the test.
template <class Body>
std::string failure(Body&& body) {
  try {
    body();
  } catch (const GraphError& error) {
    EXPECT_EQ(error.graph_kind(), GraphErrorKind::kCheckpoint);
    return error.what();
  }
  return "succeeded";
}

TEST(InMemoryCheckpointer, KeepsEveryPutInStoredOrder) {
  auto store = InMemoryCheckpointer::make();
  store->put(make("t", 1, 1));
  store->put(make("t", 1, 2));
  store->put(make("t", 0, 3));
  store->put(make("other", 1, 9));
  // Two checkpoints share step 1; the lookup finds the one stored first, marker 1.
  EXPECT_EQ(store->get_at_step("t", 1)->state.at(0), 1);
  // Latest means last stored, not highest step: marker 3 wins although its step is 0.
  EXPECT_EQ(store->latest("t")->state.at(0), 3);
  EXPECT_EQ(markers(store->list("t")), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_FALSE(store->get_at_step("t", 7).has_value());

  EXPECT_FALSE(store->latest("unknown").has_value());
  EXPECT_FALSE(store->get_at_step("unknown", 0).has_value());
  EXPECT_TRUE(store->list("unknown").empty());
  // Deleting a thread that has no checkpoints must not throw, and deleting "t" must leave "other"
  // alone.
  store->delete_thread("unknown");
  store->delete_thread("t");
  EXPECT_TRUE(store->list("t").empty());
  EXPECT_EQ(store->list("other").size(), 1u);
}

TEST(InMemoryCheckpointer, HandsOutCopies) {
  auto store = InMemoryCheckpointer::make();
  store->put(make("t", 1, 1));
  auto copy = store->latest("t");
  copy->state[0] = 42;
  EXPECT_EQ(store->latest("t")->state.at(0), 1);
}

// Runs of a thread in memory are not exclusive, but one let go of (its
// caller cancelled it) writes nothing more.
TEST(InMemoryCheckpointer, AHoldFencesOnlyTheRunLetGoOf) {
  auto store = InMemoryCheckpointer::make();
  auto first = store->hold_for_run("t");
  auto second = store->hold_for_run("t");
  first->put(make("t", 1, 1));
  second->put(make("t", 1, 2));
  first->let_go();
  EXPECT_EQ(failure([&] { first->put(make("t", 2, 3)); }),
            "checkpoint error: thread t lost its hold: the run was cancelled");
  second->put(make("t", 2, 4));
  EXPECT_EQ(markers(store->list("t")), (std::vector<std::uint8_t>{1, 2, 4}));
  // A hold that was let go can still read, and it sees what the other run stored after that.
  EXPECT_EQ(first->latest()->state.at(0), 4);
}

TEST(Rewind, KeepsStepsUpToTheTargetWhereverTheyStand) {
  auto store = InMemoryCheckpointer::make();
  // A first run (steps 1, 2, 3), then a resumed run numbering from 1 again.
  for (std::uint8_t marker = 0; marker < 3; ++marker) store->put(make("t", marker + 1, marker));
  store->put(make("t", 1, 3));
  store->put(make("t", 2, 4));
  store->put(make("t", 0, 5));
  // The stored steps are 1, 2, 3, 1, 2, 0. Rewinding to 1 drops the three above it (2, 3 and 2)
  // and keeps the rest in stored order, even the step 0 stored last.
  EXPECT_EQ(store->rewind_to("t", 1), 3u);
  EXPECT_EQ(steps(store->list("t")), (std::vector<std::uint64_t>{1, 1, 0}));
  EXPECT_EQ(markers(store->list("t")), (std::vector<std::uint8_t>{0, 3, 5}));
  // A step that no stored checkpoint exceeds drops nothing.
  EXPECT_EQ(store->rewind_to("t", 1), 0u);
  EXPECT_EQ(markers(store->list("t")), (std::vector<std::uint8_t>{0, 3, 5}));
}

TEST(Rewind, FailsForAMissingStep) {
  auto store = InMemoryCheckpointer::make();
  store->put(make("t", 2));
  EXPECT_EQ(failure([&] { store->rewind_to("t", 1); }), "checkpoint error: rewind_to: thread `t` has no checkpoint at step 1");
  EXPECT_EQ(failure([&] { store->rewind_to("nobody", 0); }),
            "checkpoint error: rewind_to: thread `nobody` has no checkpoint at step 0");
  // A failed rewind drops nothing, although the stored step 2 lies above the target.
  EXPECT_EQ(store->list("t").size(), 1u);
}

TEST(Fork, CopiesUpToTheSourceStepUnderTheNewThread) {
  auto store = InMemoryCheckpointer::make();
  store->put(make("src", 1, 1));
  store->put(make("src", 2, 2));
  store->put(make("src", 1, 3));
  store->put(make("src", 3, 4));
  // The choice goes by step number, not position: of steps 1, 2, 1, 3 the first three are copied,
  // including the step 1 stored after step 2.
  EXPECT_EQ(store->fork_at("src", 2, "dst"), 3u);
  const auto copies = store->list("dst");
  EXPECT_EQ(markers(copies), (std::vector<std::uint8_t>{1, 2, 3}));
  auto originals = store->list("src");
  // Pairing by index works because the one checkpoint left out, step 3, was stored last in the
  // source.
  for (std::size_t index = 0; index < copies.size(); ++index) {
    EXPECT_EQ(copies[index].thread_id, "dst");
    Checkpoint expected = originals[index];
    expected.thread_id = "dst";
    EXPECT_EQ(copies[index], expected);  // steps and timestamps kept
  }
  EXPECT_EQ(originals.size(), 4u);
}

TEST(Fork, FailureTexts) {
  auto store = InMemoryCheckpointer::make();
  store->put(make("src", 1));
  store->put(make("taken", 1));
  EXPECT_EQ(failure([&] { store->fork_at("src", 9, "new"); }),
            "checkpoint error: fork_at: thread `src` has no checkpoint at step 9");
  EXPECT_EQ(failure([&] { store->fork_at("unknown", 0, "new"); }),
            "checkpoint error: fork_at: thread `unknown` has no checkpoint at step 0");
  // The occupied target is tested first.
  EXPECT_EQ(failure([&] { store->fork_at("src", 9, "taken"); }),
            "checkpoint error: fork_at: target thread `taken` already has checkpoints");
  // Forking a thread onto itself counts as an occupied target, so it fails even though the source
  // step exists.
  EXPECT_EQ(failure([&] { store->fork_at("src", 1, "src"); }),
            "checkpoint error: fork_at: target thread `src` already has checkpoints");
  EXPECT_TRUE(store->list("new").empty());
}

TEST(InMemoryCheckpointer, AnOperationTornDownUnderTheLockPoisonsTheStore) {
  auto store = InMemoryCheckpointer::make();
  store->put(make("t", 1));
  // The exception reaches the caller, but the store is poisoned from then on: reads, writes,
  // deletion, rewind and fork all report it.
  EXPECT_THROW(store->TEST_with_lock_held([] { throw std::runtime_error("torn"); }), std::runtime_error);
  const std::string poisoned = "checkpoint error: poisoned";
  EXPECT_EQ(failure([&] { store->put(make("t", 2)); }), poisoned);
  EXPECT_EQ(failure([&] { store->latest("t"); }), poisoned);
  EXPECT_EQ(failure([&] { store->get_at_step("t", 1); }), poisoned);
  EXPECT_EQ(failure([&] { store->list("t"); }), poisoned);
  EXPECT_EQ(failure([&] { store->delete_thread("t"); }), poisoned);
  EXPECT_EQ(failure([&] { store->rewind_to("t", 1); }), poisoned);
  EXPECT_EQ(failure([&] { store->fork_at("t", 1, "u"); }), poisoned);
}

TEST(InMemoryCheckpointer, ConcurrentPutsAreAllKept) {
  auto store = InMemoryCheckpointer::make();
  constexpr int kWriters = 8;
  constexpr int kPuts = 200;
  std::vector<std::thread> writers;
  for (int writer = 0; writer < kWriters; ++writer) {
    writers.emplace_back([&, writer] {
      for (int put = 0; put < kPuts; ++put) {
        // Even puts go to the shared thread and odd ones to the writer's own. With 8 writers of
        // 200 puts each, "shared" gets 800 checkpoints and "w3" gets 100.
        store->put(make(put % 2 == 0 ? "shared" : "w" + std::to_string(writer), put));
        store->latest("shared");
      }
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(store->list("shared").size(), static_cast<std::size_t>(kWriters * kPuts / 2));
  EXPECT_EQ(store->list("w3").size(), static_cast<std::size_t>(kPuts / 2));
}

TEST(CheckpointClock, ReadsMillisecondsSinceTheEpoch) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const auto now = checkpoint_now_ms();
  // The lower bound holds as long as the system clock is not set back between the two readings;
  // the upper one leaves a minute for a slow machine.
  EXPECT_GE(now, static_cast<std::uint64_t>(before));
  EXPECT_LT(now, static_cast<std::uint64_t>(before) + 60000);
}

}  // namespace
}  // namespace tarnwick::graph
