#include "tarnwick/runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tarnwick/runtime/channel.hpp"
#include "tarnwick/runtime/delegated_wait.hpp"
#include "tarnwick/runtime/notifier.hpp"
#include "tarnwick/runtime/sleep.hpp"
#include "tarnwick/runtime/thread_name.hpp"
#include "test_support.hpp"

namespace tarnwick::runtime {
namespace {

using namespace testing;

TEST(Runtime, WorkerCountFollowsTheAvailableParallelism) {
  const struct {
    std::optional<std::size_t> parallelism;
    std::size_t workers;
  } cases[] = {{std::nullopt, 4}, {0, 2}, {1, 2}, {2, 2}, {3, 3}, {64, 64}};
  for (const auto& entry : cases) EXPECT_EQ(worker_count_for(entry.parallelism), entry.workers);
  EXPECT_EQ(shared_runtime().worker_count(), worker_count_for(available_parallelism()));
}

TEST(Runtime, TasksRunOnNamedRuntimeThreads) {
  EXPECT_FALSE(on_runtime_thread());
  auto handle = spawn([] { return std::make_pair(current_thread_name(), on_runtime_thread()); });
  const auto [name, is_runtime_thread] = handle.get();
  EXPECT_EQ(name, "tarnwick-rt");
  EXPECT_TRUE(is_runtime_thread);
  EXPECT_TRUE(is_shared_runtime_built());
  EXPECT_GE(shared_runtime().thread_count(), shared_runtime().worker_count());
}

TEST(Runtime, TaskErrorsStayInTheirHandle) {
  auto failing = spawn([]() -> int { throw std::runtime_error("task failed"); });
  auto fine = spawn([] { return 5; });
  try {
    failing.get();
    FAIL() << "not thrown";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "task failed");
  }
  EXPECT_EQ(fine.get(), 5);
}

TEST(Runtime, SpawnInheritsTheCurrentTokenUnlessDetached) {
  Promise<void> release;
  auto released = std::make_shared<Future<void>>(release.future());
  std::optional<JoinHandle<void>> inherited;
  std::optional<JoinHandle<bool>> detached;
  {
    CancelScope scope;
    inherited.emplace(spawn([] { sleep_for(10s); }));
    detached.emplace(spawn_detached([released] {
      released->wait();
      return current_cancel_token().is_cancelled();
    }));
    scope.cancel();
  }
  const double waited = elapsed_ms([&] { EXPECT_THROW(inherited->get(), Cancelled); });
  EXPECT_LT(waited, kPromptMs);
  release.set_value();
  EXPECT_FALSE(detached->get());
}

// The child of a fork has none of the parent's threads: it builds its own
// runtime on first use, and deadlines armed before the fork still fire.
TEST(Runtime, AForkedChildBuildsItsOwnRuntime) {
  if (!kForkedChildrenMayStartThreads) GTEST_SKIP() << "threads cannot start in a forked child here";
  EXPECT_EQ(spawn([] { return 1; }).get(), 1);
  int code = 0;
  {
    CancelScope before_fork(Deadline::after(300ms));
    sleep_for(1ms);  // the deadline timer runs
    code = run_in_forked_child([] {
    if (spawn([] { return spawn([] { return 2; }).get(); }).get() != 2) return false;
    try {
      sleep_for(20s);  // until the deadline armed in the parent
      return false;
    } catch (const Cancelled& cancelled) {
      if (cancelled.reason() != CancelReason::kDeadlineExceeded) return false;
    }
    CancelScope scope(Deadline::after(20ms));
    try {
      sleep_for(20s);
      return false;
    } catch (const Cancelled&) {
    }
    return true;
    });
  }
  EXPECT_EQ(code, 0);
  EXPECT_EQ(spawn([] { return 3; }).get(), 3);  // the parent's runtime is untouched
}

TEST(Runtime, CancelledBeforeStartNeverRuns) {
  std::atomic<bool> ran{false};
  CancelScope scope;
  scope.cancel();
  auto handle = spawn([&] { ran = true; });
  EXPECT_THROW(handle.get(), Cancelled);
  EXPECT_FALSE(ran);
}

TEST(Runtime, CancellingAHandleStopsASleepingTaskPromptly) {
  auto handle = spawn([] { sleep_for(10s); });
  std::this_thread::sleep_for(20ms);
  const double waited = elapsed_ms([&] {
    handle.cancel();
    try {
      handle.get();
      FAIL() << "not thrown";
    } catch (const Cancelled& error) {
      EXPECT_EQ(error.reason(), CancelReason::kCancelled);
    }
  });
  EXPECT_LT(waited, kPromptMs);
}

TEST(Runtime, TenThousandTasksAtOnce) {
  std::atomic<int> sum{0};
  std::vector<JoinHandle<void>> handles;
  handles.reserve(10000);
  for (int task_idx = 0; task_idx < 10000; ++task_idx) handles.push_back(spawn([&sum, task_idx] { sum += task_idx; }));
  for (auto& handle : handles) handle.get();
  EXPECT_EQ(sum.load(), 10000 * 9999 / 2);
}

TEST(Runtime, NestedWaitsOnSpawnedTasksDoNotDeadlock) {
  // More tasks than workers, each waiting for a task it spawned, which waits
  // for one it spawned in turn.
  const std::size_t outer_count = shared_runtime().worker_count() * 4;
  std::vector<JoinHandle<int>> handles;
  for (std::size_t task_idx = 0; task_idx < outer_count; ++task_idx) {
    handles.push_back(spawn([] {
      auto middle = spawn([] { return spawn([] { return 1; }).get() + 1; });
      return middle.get() + 1;
    }));
  }
  int total = 0;
  for (auto& handle : handles) total += handle.get();
  EXPECT_EQ(total, static_cast<int>(outer_count) * 3);
}

TEST(Runtime, BlockedWorkersAreCompensated) {
  // Every task waits until all of them have started: only possible when the
  // pool adds workers for the blocked ones.
  const std::size_t task_count = shared_runtime().worker_count() * 3;
  Notifier arrivals;
  std::atomic<std::size_t> arrived{0};
  std::vector<JoinHandle<void>> handles;
  for (std::size_t task_idx = 0; task_idx < task_count; ++task_idx) {
    handles.push_back(spawn([&] {
      arrived.fetch_add(1);
      arrivals.notify_all();
      for (;;) {
        const auto epoch = arrivals.epoch();
        if (arrived.load() == task_count) return;
        arrivals.wait(epoch, Deadline::after(10s));
      }
    }));
  }
  for (auto& handle : handles) handle.get();
  EXPECT_EQ(arrived.load(), task_count);
}

TEST(Runtime, BlockingTasksAndRegionsAreCompensated) {
  // Each task blocks outside the kit until every one of them has started.
  const std::size_t task_count = shared_runtime().worker_count() * 2;
  auto started = std::make_shared<std::atomic<std::size_t>>(0);
  std::vector<JoinHandle<void>> handles;
  for (std::size_t task_idx = 0; task_idx < task_count; ++task_idx) {
    auto body = [started, task_count] {
      started->fetch_add(1);
      const auto give_up = Clock::now() + 10s;
      while (started->load() < task_count && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
    };
    if (task_idx % 2 == 0) {
      handles.push_back(spawn_blocking(body));
    } else {
      handles.push_back(spawn([body] {
        BlockingRegion region;
        body();
      }));
    }
  }
  for (auto& handle : handles) handle.get();
  EXPECT_EQ(started->load(), task_count);
}

TEST(Runtime, DelegatedWaitsDoNotCountAgainstTheSpareCap) {
  // Far more tasks than the cap of spare threads, each waiting in a
  // DelegatedWait until all of them have started: only possible when such
  // waits leave the cap to the work that is still queued.
  const std::size_t task_count = shared_runtime().worker_count() + 700;
  Notifier arrivals;
  std::atomic<std::size_t> arrived{0};
  std::atomic<std::size_t> gave_up{0};
  std::vector<JoinHandle<void>> handles;
  for (std::size_t task_idx = 0; task_idx < task_count; ++task_idx) {
    handles.push_back(spawn([&] {
      const DelegatedWait delegated;
      arrived.fetch_add(1);
      arrivals.notify_all();
      const auto give_up = Deadline::after(10s);
      for (;;) {
        const auto epoch = arrivals.epoch();
        if (arrived.load() == task_count) return;
        if (give_up.has_passed()) {
          gave_up.fetch_add(1);
          return;
        }
        arrivals.wait(epoch, give_up);
      }
    }));
  }
  for (auto& handle : handles) handle.get();
  EXPECT_EQ(gave_up.load(), 0u);
}

// The state letter of a thread of this process ('S' while it sleeps).
char thread_state(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t after_name = line.rfind(')');
  return after_name == std::string::npos || after_name + 2 >= line.size() ? '?' : line[after_name + 2];
}

// Under YieldingWaits a worker sleeps in a wait of the kit under the batch
// policy, and runs (and starts threads) under its own before and after.
TEST(Runtime, YieldingWaitsSleepUnderTheBatchPolicyOnly) {
  for (const bool is_yielding : {true, false}) {
    auto [sender, receiver] = channel<int>(1);
    auto tid = std::make_shared<std::atomic<pid_t>>(0);
    auto handle = spawn([tid, is_yielding, receiver = std::move(receiver)]() mutable {
      std::optional<YieldingWaits> yielding;
      if (is_yielding) yielding.emplace();
      std::vector<int> policies{sched_getscheduler(0)};
      tid->store(static_cast<pid_t>(::gettid()));
      (void)receiver.recv();
      policies.push_back(sched_getscheduler(0));
      std::thread([&policies] { policies.push_back(sched_getscheduler(0)); }).join();
      return policies;
    });
    const int while_asleep = is_yielding ? SCHED_BATCH : SCHED_OTHER;
    int seen = -1;
    EXPECT_TRUE(eventually([&] {
      const pid_t waiter = tid->load();
      if (waiter == 0 || thread_state(waiter) != 'S') return false;
      seen = sched_getscheduler(waiter);
      return seen == while_asleep;
    })) << is_yielding << " saw " << seen;
    ASSERT_TRUE(sender.send(1));
    EXPECT_EQ(handle.get(), (std::vector<int>{SCHED_OTHER, SCHED_OTHER, SCHED_OTHER})) << is_yielding;
  }
}

}  // namespace
}  // namespace tarnwick::runtime
