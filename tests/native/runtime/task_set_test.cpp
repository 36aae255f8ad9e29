/*
 * Checks a set of tasks that are joined as they finish, and the two helpers first_success and
 * map_concurrent. A task's result or exception travels in its outcome and surfaces when value() is
 * called, while cancelling the joining side makes the join itself throw. Completion order is
 * steered by semaphores used as gates or by clearly different sleeps. Counters and flags that a
 * task may touch after its set is gone live in shared pointers and are polled; locals captured by
 * reference rely on the tasks having been waited for first.
 */
#include "tarnwick/runtime/task_set.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tarnwick/runtime/fan_out.hpp"
#include "tarnwick/runtime/runtime.hpp"
#include "tarnwick/runtime/semaphore.hpp"
#include "tarnwick/runtime/sleep.hpp"
#include "test_support.hpp"

namespace tarnwick::runtime {
namespace {

using namespace testing;

TEST(TaskSet, JoinsInCompletionOrder) {
  TaskSet<int> tasks;
  // Each task finishes when its gate opens; the gates open in the order 1, 2, 0.
  std::vector<Semaphore> gates;  // three semaphores (copies would share one)
  for (int task_idx = 0; task_idx < 3; ++task_idx) gates.emplace_back(0);
  for (int task_idx = 0; task_idx < 3; ++task_idx) {
    // The captured copy shares its state with gates[task_idx], so adding a permit through the
    // vector opens this task's gate.
    tasks.spawn([gate = gates[task_idx], task_idx]() mutable {
      gate.acquire().forget();
      return task_idx * 10;
    });
  }
  EXPECT_EQ(tasks.size(), 3u);
  std::vector<std::size_t> indices;
  std::vector<int> values;
  for (const int next : {1, 2, 0}) {
    gates[next].add_permits(1);
    // One gate has been opened since the last join, so one task can finish and the result is
    // certain. The index is the position in spawn order: the first join gives index 1 and value
    // 10.
    auto completed = tasks.join_next();
    ASSERT_TRUE(completed);
    indices.push_back(completed->index);
    values.push_back(completed->outcome.value());
  }
  EXPECT_EQ(indices, (std::vector<std::size_t>{1, 2, 0}));
  EXPECT_EQ(values, (std::vector<int>{10, 20, 0}));
  EXPECT_TRUE(tasks.empty());
  // An empty set answers at once instead of waiting for a task that cannot come.
  EXPECT_EQ(tasks.join_next(), std::nullopt);
}

TEST(TaskSet, FirstSuccessArrivingWhileOthersFailWinsAndStopsTheRest) {
  auto slow_cancelled = std::make_shared<std::atomic<bool>>(false);
  TaskSet<std::string> racers;
  racers.spawn([]() -> std::string { throw std::runtime_error("fails at once"); });
  racers.spawn([]() -> std::string {
    sleep_for(10ms);
    throw std::runtime_error("fails soon");
  });
  racers.spawn([] {
    sleep_for(40ms);
    return std::string("winner");
  });
  racers.spawn([slow_cancelled] {
    try {
      sleep_for(10s);
    } catch (const Cancelled&) {
      *slow_cancelled = true;
      // Rethrown so that the task still ends as cancelled; the flag merely records that the
      // cancellation arrived.
      throw;
    }
    return std::string("too slow");
  });
  // The failures at once and after 10 ms have to be passed over, since the first success comes
  // after about 40 ms.
  const double waited = elapsed_ms([&] { EXPECT_EQ(first_success(racers), "winner"); });
  EXPECT_LT(waited, kPromptMs);
  // Polled, because the losing task may notice its cancellation after first_success has returned.
  EXPECT_TRUE(eventually([&] { return slow_cancelled->load(); }));
}

TEST(TaskSet, WhenAllFailTheLastFailureIsRethrown) {
  TaskSet<int> racers;
  racers.spawn([]() -> int { throw std::runtime_error("first"); });
  racers.spawn([]() -> int {
    sleep_for(30ms);
    // The two failures have unrelated exception types, so the type that comes out tells which one
    // was kept.
    throw std::logic_error("last");
  });
  EXPECT_THROW(first_success(racers), std::logic_error);
  TaskSet<int> empty;
  // With no task there is neither a success to return nor a failure to rethrow.
  EXPECT_THROW(first_success(empty), std::invalid_argument);
}

TEST(TaskSet, DroppingTheSetCancelsWhatIsStillRunning) {
  // Shared with the tasks, which may still be unwinding when the set is destroyed; the last check
  // polls for the same reason.
  auto started = std::make_shared<std::atomic<int>>(0);
  auto cancelled = std::make_shared<std::atomic<int>>(0);
  {
    TaskSet<void> tasks;
    for (int task_idx = 0; task_idx < 3; ++task_idx) {
      tasks.spawn([started, cancelled] {
        ++*started;
        try {
          sleep_for(10s);
        } catch (const Cancelled&) {
          ++*cancelled;
        }
      });
    }
    // Running, not only spawned: a task cancelled before it starts never runs.
    ASSERT_TRUE(eventually([&] { return started->load() == 3; }));
  }
  EXPECT_TRUE(eventually([&] { return cancelled->load() == 3; }));
}

TEST(TaskSet, JoinWithADeadlineAndCancelAll) {
  TaskSet<int> tasks;
  tasks.spawn([] {
    sleep_for(10s);
    return 1;
  });
  EXPECT_EQ(tasks.join_next(Deadline::after(10ms)), std::nullopt);
  // An empty result also stands for an empty set, so this shows that the join timed out and the
  // task is still there.
  EXPECT_FALSE(tasks.empty());
  tasks.cancel_all();
  // Cancelling does not remove a task: it has to be joined like one that finished, and its outcome
  // then carries Cancelled.
  auto completed = tasks.join_next();
  ASSERT_TRUE(completed);
  EXPECT_THROW(completed->outcome.value(), Cancelled);
  EXPECT_TRUE(tasks.empty());
}

TEST(TaskSet, JoinIsCancelledWithTheCurrentToken) {
  TaskSet<int> tasks;
  tasks.spawn([] {
    sleep_for(10s);
    return 1;
  });
  // The scope opens after the spawn, so it is the join that runs under this token. The exception
  // therefore comes out of join_next, where a cancelled task would have been reported through its
  // outcome.
  CancelScope scope;
  std::thread canceller([token = scope.token()] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  EXPECT_LT(elapsed_ms([&] { EXPECT_THROW(tasks.join_next(), Cancelled); }), kPromptMs);
  canceller.join();
}

// Tasks that block where the runtime cannot see (a plain sleep) and wait
// for each other: more of them than the pool has workers, plus as many
// queued ordinary tasks blocking the same way. Each spawned with spawn_now
// starts at once, so all meet; none waits for a worker to come free.
TEST(TaskSet, TasksSpawnedNowStartWhateverTheWorkersAreDoing) {
  const std::size_t workers = shared_runtime().worker_count();
  // With 4 workers, 7 tasks must meet while 4 busy ones block, so reusing the pool's own workers
  // cannot be enough.
  const std::size_t width = workers + 3;
  std::atomic<bool> release_busy{false};
  std::atomic<bool> busy_gave_up{false};
  TaskSet<bool> busy;
  for (std::size_t index = 0; index < workers; ++index) {
    busy.spawn([&] {
      const auto give_up = Clock::now() + 10s;
      while (!release_busy.load() && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
      // A busy task that ran out of time has freed its thread, and a meeting reached after that
      // would prove nothing. The meeting tasks check this flag for that reason.
      if (!release_busy.load()) busy_gave_up = true;
      return true;
    });
  }
  std::atomic<std::size_t> arrived{0};
  TaskSet<bool> meeting;
  for (std::size_t index = 0; index < width; ++index) {
    meeting.spawn_now([&] {
      ++arrived;
      // Bounds the wait, so a task that cannot start makes the count come out wrong instead of
      // hanging the test.
      const auto give_up = Clock::now() + 10s;
      while (arrived.load() < width && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
      return arrived.load() >= width && !busy_gave_up.load();
    });
  }
  std::size_t met = 0;
  while (auto completed = meeting.join_next()) met += completed->outcome.value() ? 1 : 0;
  // Released after the whole meeting is over, so the busy tasks block throughout. The loop below
  // then joins them before the locals they refer to go away.
  release_busy = true;
  while (busy.join_next()) {
  }
  EXPECT_EQ(met, width);
}

TEST(MapConcurrent, KeepsItemOrderAndTheLimit) {
  std::vector<int> items;
  for (int item = 0; item < 200; ++item) items.push_back(item);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  auto outcomes = map_concurrent(items, 3, [&](const int& item) {
    const int now = ++inside;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Keeps each call inside long enough for others to overlap with it, which the lower bound on
    // `most` needs.
    sleep_for(std::chrono::microseconds(200));
    // Lowered before the throw: item 7 would otherwise stay counted and could push `most` past the
    // limit of 3.
    --inside;
    if (item == 7) throw std::runtime_error("seven");
    return item * 2;
  });
  ASSERT_EQ(outcomes.size(), items.size());
  for (int item = 0; item < 200; ++item) {
    if (item == 7) {
      // One failing item fills its own slot with the exception; its neighbours keep their results,
      // such as 12 for item 6.
      EXPECT_THROW(outcomes[item].value(), std::runtime_error);
    } else {
      EXPECT_EQ(outcomes[item].value(), item * 2);
    }
  }
  EXPECT_LE(most.load(), 3);
  EXPECT_GE(most.load(), 2);
}

TEST(MapConcurrent, CancellationStopsStartingAndWaitsForRunningTasks) {
  // A full run takes at least 1000 / 4 * 5 ms = 1250 ms, so the cancellation after 30 ms lands
  // well before the end.
  std::vector<int> items(1000, 1);
  std::atomic<int> started{0};
  std::atomic<int> running{0};
  CancelScope scope;
  std::thread canceller([token = scope.token()] {
    std::this_thread::sleep_for(30ms);
    token.cancel();
  });
  EXPECT_THROW(map_concurrent(items, 4,
                              [&](const int&) {
                                ++started;
                                ++running;
                                try {
                                  sleep_for(5ms);
                                } catch (...) {
                                  // The cancelled sleep throws, so the count has to drop on this
                                  // way out too, or the check for zero would fail.
                                  --running;
                                  throw;
                                }
                                --running;
                                return 0;
                              }),
               Cancelled);
  // Read without polling: the call may not throw until its running tasks have ended, as they refer
  // to locals of this test.
  EXPECT_EQ(running.load(), 0);
  EXPECT_LT(started.load(), 1000);
  canceller.join();
}

}  // namespace
}  // namespace tarnwick::runtime
