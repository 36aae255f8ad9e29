// Stackful tasks: thousands parked on a few threads, each woken, cancelled,
// timed out on the thread that started it, with its own token and trace
// span around every wait; a fork child drops the parked ones.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "fiber_stacks.hpp"
#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/future.hpp"
#include "tarnwick/runtime/runtime.hpp"
#include "tarnwick/runtime/semaphore.hpp"
#include "tarnwick/runtime/sleep.hpp"
#include "test_support.hpp"

namespace tarnwick::runtime {
namespace {

using namespace testing;

// Stackful tasks are on unless turned off; this binary asks for them before
// any task runs (the switch is read once), unless its runner said otherwise.
[[maybe_unused]] const bool stackful_tasks_asked_for = setenv("TARNWICK_STACKFUL_TASKS", "1", 0) == 0;

constexpr int kFibers = 3000;

// The threads a parked crowd may add to the pool's workers: none is needed,
// a few may be started by other work of the test binary.
constexpr std::size_t kSpareSlack = 4;

bool all_park(const std::atomic<int>& parked, int count = kFibers) {
  return eventually([&] { return parked.load() == count; }, kCrowdBound);
}

struct Crowd {
  Promise<void> gate;
  std::atomic<int> parked{0};
  std::atomic<int> moved{0};  // resumed on another thread than they parked on
  std::vector<JoinHandle<int>> handles;

  void start(int count) {
    Future<void> opened = gate.future();
    for (int index = 0; index < count; ++index) {
      handles.push_back(spawn_stackful_detached([this, opened, index]() mutable {
        const auto before = std::this_thread::get_id();
        const CancelToken& own = current_cancel_token();
        parked.fetch_add(1);
        opened.wait();
        if (std::this_thread::get_id() != before || !(current_cancel_token() == own)) moved.fetch_add(1);
        return index;
      }));
    }
  }
};

TEST(Fiber, ThousandsParkOnTheWorkersAndAllWakeOnTheirOwnThread) {
  Runtime& runtime = shared_runtime();
  Crowd crowd;
  crowd.start(kFibers);
  ASSERT_TRUE(all_park(crowd.parked));
  // Every one of them waits, and no thread was started for them.
  EXPECT_LE(runtime.thread_count(), runtime.worker_count() + kSpareSlack);
  crowd.gate.set_value();
  for (int index = 0; index < kFibers; ++index) EXPECT_EQ(crowd.handles[index].get(), index);
  EXPECT_EQ(crowd.moved.load(), 0);
}

TEST(Fiber, CancellingParkedTasksEndsTheirWaits) {
  Crowd crowd;
  crowd.start(kFibers);
  ASSERT_TRUE(all_park(crowd.parked));
  for (auto& handle : crowd.handles) handle.cancel();
  int cancelled = 0;
  for (auto& handle : crowd.handles) {
    try {
      handle.get();
    } catch (const Cancelled&) {
      ++cancelled;
    }
  }
  EXPECT_EQ(cancelled, kFibers);
}

TEST(Fiber, TimedWaitsEndAtTheirDeadlineWithoutThreads) {
  Runtime& runtime = shared_runtime();
  std::atomic<std::size_t> most_threads{0};
  std::vector<JoinHandle<bool>> handles;
  Semaphore never_released(0);
  for (int index = 0; index < kFibers; ++index) {
    handles.push_back(spawn_stackful_detached([&] {
      sleep_for(std::chrono::milliseconds(20));
      std::size_t now = runtime.thread_count();
      std::size_t seen = most_threads.load();
      while (now > seen && !most_threads.compare_exchange_weak(seen, now)) {
      }
      // A deadline on a wait that is never woken otherwise.
      return never_released.acquire(1, Deadline::after(std::chrono::milliseconds(10))).has_value();
    }));
  }
  for (auto& handle : handles) EXPECT_FALSE(handle.get());
  EXPECT_LE(most_threads.load(), runtime.worker_count() + kSpareSlack);
}

TEST(Fiber, BurstsReuseTheStacksOfEarlierOnesUntilTheyGoUnusedForAnIdleInterval) {
  constexpr int kBurst = 1000;
  const auto burst_ends = [](Crowd& crowd) {
    crowd.gate.set_value();
    for (int index = 0; index < kBurst; ++index) EXPECT_EQ(crowd.handles[index].get(), index);
  };
  {
    Crowd first;
    first.start(kBurst);
    ASSERT_TRUE(all_park(first.parked, kBurst));
    burst_ends(first);
  }
  // A fiber leaves its stack once its task's handle is set: the last ones
  // may still be on their way.
  ASSERT_TRUE(eventually([] { return detail::TEST_kept_stack_count() >= kBurst; }, kCrowdBound));
  const std::size_t kept = detail::TEST_kept_stack_count();
  {
    Crowd second;
    second.start(kBurst);
    ASSERT_TRUE(all_park(second.parked, kBurst));
    // Every one of them runs on a stack the first burst left: none mapped.
    EXPECT_EQ(detail::TEST_kept_stack_count(), kept - kBurst);
    burst_ends(second);
  }
  ASSERT_TRUE(eventually([&] { return detail::TEST_kept_stack_count() == kept; }, kCrowdBound));
  // Unused for a whole interval (the first one seen may have begun before
  // the bursts took them), they are given back down to the few always kept.
  const auto now = std::chrono::steady_clock::now();
  detail::release_idle_stacks(now + detail::kStackIdleTime);
  detail::release_idle_stacks(now + 2 * detail::kStackIdleTime);
  EXPECT_EQ(detail::TEST_kept_stack_count(), detail::kAlwaysKeptStacks);
}

// Writes `depth` bytes of frames below the caller's, a page-sized frame at a time.
[[gnu::noinline]] int touch_frames(std::size_t depth) {
  volatile char frame[4096];
  for (std::size_t offset = 0; offset < sizeof frame; offset += 64) frame[offset] = 1;
  if (depth <= sizeof frame) return frame[0];
  return touch_frames(depth - sizeof frame) + frame[0];
}

// The pages of [low, high) that are in memory.
std::size_t resident_pages(const void* low, const void* high) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t length = static_cast<const char*>(high) - static_cast<const char*>(low);
  std::vector<unsigned char> residency((length + page - 1) / page);
  EXPECT_EQ(::mincore(const_cast<void*>(low), length, residency.data()), 0);
  return static_cast<std::size_t>(std::count_if(residency.begin(), residency.end(), [](unsigned char bits) {
    return (bits & 1) != 0;
  }));
}

TEST(Fiber, AStackLeftByADeepTaskKeepsOnlyItsTopPagesAndAShallowOnePaysNoSystemCall) {
  struct Case {
    std::size_t depth;
    bool gives_back;
  };
  for (const Case& shape : {Case{4096, false}, Case{2 << 20, true}, Case{8192, false}}) {
    SCOPED_TRACE(shape.depth);
    const std::size_t kept_before = detail::TEST_kept_stack_count();
    const std::size_t trims_before = detail::TEST_stack_trim_count();
    const StackExtent stack = spawn_stackful_detached([&shape] {
                                touch_frames(shape.depth);
                                return *current_task_stack();
                              }).get();
    // Left once its handle is set: kept again by then, or soon after.
    ASSERT_TRUE(eventually([&] { return detail::TEST_kept_stack_count() == std::max<std::size_t>(kept_before, 1); }));
    EXPECT_EQ(detail::TEST_stack_trim_count() - trims_before, shape.gives_back ? 1U : 0U);
    // The page just below the top ones is read to tell: it may map the
    // shared zero page, which costs no memory.
    const char* const top = static_cast<const char*>(stack.lowest) + stack.size;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    EXPECT_EQ(resident_pages(stack.lowest, top - detail::kStackResidentBytes - page), 0U);
  }
}

TEST(Fiber, ThreadBoundWaitsHoldTheirThread) {
  // The same wait under ThreadBound keeps the fiber on its thread's stack:
  // the pool starts spares for such waits as for any blocked worker.
  Runtime& runtime = shared_runtime();
  Crowd crowd;
  Future<void> opened = crowd.gate.future();
  std::vector<JoinHandle<void>> handles;
  constexpr int kBound = 24;
  for (int index = 0; index < kBound; ++index) {
    handles.push_back(spawn_stackful_detached([&crowd, opened]() mutable {
      const ThreadBound bound;
      crowd.parked.fetch_add(1);
      opened.wait();
    }));
  }
  ASSERT_TRUE(eventually([&] { return crowd.parked.load() == kBound; }));
  EXPECT_GE(runtime.thread_count(), static_cast<std::size_t>(kBound));
  crowd.gate.set_value();
  for (auto& handle : handles) handle.get();
}

TEST(Fiber, WaitsUnderALiftedThreadBoundLeaveTheirThreadAndTheBoundComesBack) {
  // A wait that keeps nothing of its task in the thread (a run's wait for a
  // coroutine, the interpreter lock released) parks as any other.
  Runtime& runtime = shared_runtime();
  Crowd crowd;
  Future<void> opened = crowd.gate.future();
  std::atomic<int> bound_after{0};
  std::vector<JoinHandle<void>> handles;
  for (int index = 0; index < kFibers; ++index) {
    handles.push_back(spawn_stackful_detached([&crowd, &bound_after, opened]() mutable {
      const ThreadBound bound;
      {
        const ThreadBoundLift lift;
        crowd.parked.fetch_add(1);
        opened.wait();
      }
      if (!waits_leave_thread()) bound_after.fetch_add(1);
    }));
  }
  ASSERT_TRUE(all_park(crowd.parked));
  EXPECT_LE(runtime.thread_count(), runtime.worker_count() + kSpareSlack);
  crowd.gate.set_value();
  for (auto& handle : handles) handle.get();
  EXPECT_EQ(bound_after.load(), kFibers);
}

TEST(Fiber, TasksRunWithinAnotherTasksWaitGoOnOnlyOnceTheirThreadIsFreeWhenTheyAsk) {
  // One task holds its thread in a wait (ThreadBound); the crowd's tasks of
  // that thread, woken meanwhile, run from within that wait, and those that
  // ask to go on only once the thread is free go on after the wait ended.
  Promise<void> wake;
  Future<void> woken = wake.future();
  Promise<void> release;
  Future<void> released = release.future();
  std::atomic<int> parked{0};
  std::atomic<bool> is_holding{false};
  std::atomic<int> hosted{0};
  std::atomic<int> went_on_early{0};
  std::vector<JoinHandle<void>> crowd;
  for (int index = 0; index < kFibers; ++index) {
    crowd.push_back(spawn_stackful_detached([&, woken]() mutable {
      parked.fetch_add(1);
      woken.wait();
      if (!runs_within_another_wait()) return;
      hosted.fetch_add(1);
      wait_until_thread_is_free();
      if (is_holding.load() || runs_within_another_wait()) went_on_early.fetch_add(1);
    }));
  }
  ASSERT_TRUE(all_park(parked));
  auto holder = spawn_stackful_detached([&, released]() mutable {
    const ThreadBound bound;
    is_holding = true;
    wake.set_value();  // the crowd's tasks of this thread are made ready while it waits
    released.wait();
    is_holding = false;
  });
  // At least one of the crowd's tasks is on the holder's thread.
  EXPECT_TRUE(eventually([&] { return hosted.load() > 0; }));
  release.set_value();
  holder.get();
  for (auto& handle : crowd) handle.get();
  EXPECT_EQ(went_on_early.load(), 0);
}

TEST(Fiber, ATaskKnowsItsOwnStackAndAThreadHasNone) {
  EXPECT_FALSE(current_task_stack().has_value());
  const bool is_inside = spawn_stackful_detached([] {
                           const int local = 0;
                           const std::optional<StackExtent> stack = current_task_stack();
                           if (!stack) return false;
                           const auto* lowest = static_cast<const char*>(stack->lowest);
                           const auto* here = reinterpret_cast<const char*>(&local);
                           return here > lowest && here < lowest + stack->size;
                         }).get();
  EXPECT_TRUE(is_inside);
}

TEST(Fiber, ForkChildDropsParkedTasksAndRunsNewOnes) {
  if (!kForkedChildrenMayStartThreads) GTEST_SKIP() << "a sanitizer's forked child may not start threads";
  Crowd crowd;
  crowd.start(200);
  ASSERT_TRUE(eventually([&] { return crowd.parked.load() == 200; }));
  const int status = run_in_forked_child([] {
    // A new runtime: its stackful tasks park and wake as the parent's do.
    Promise<void> gate;
    Future<void> opened = gate.future();
    std::vector<JoinHandle<int>> handles;
    for (int index = 0; index < 100; ++index) {
      handles.push_back(spawn_stackful_detached([opened, index]() mutable {
        opened.wait();
        return index;
      }));
    }
    gate.set_value();
    int sum = 0;
    for (auto& handle : handles) sum += handle.get();
    return sum == 99 * 100 / 2;
  });
  EXPECT_EQ(status, 0);
  crowd.gate.set_value();
  for (int index = 0; index < 200; ++index) EXPECT_EQ(crowd.handles[index].get(), index);
}

TEST(Fiber, AForkChildLeavesTheParentsSleepersAlone) {
  if (!kForkedChildrenMayStartThreads) GTEST_SKIP() << "a sanitizer's forked child may not start threads";
  // Stackful tasks of the parent asleep until a deadline that falls in the
  // child's life: the child keeps the deadline, but the tasks' threads, and
  // what lay on their stacks, stay in the parent.
  std::vector<JoinHandle<int>> sleepers;
  for (int index = 0; index < 64; ++index) {
    sleepers.push_back(spawn_stackful_detached([index] {
      sleep_for(std::chrono::milliseconds(500));
      return index;
    }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int status = run_in_forked_child([] {
    // The child's own threads take the stacks its parent's threads left
    // and write over them, before and while the deadlines pass.
    std::vector<JoinHandle<int>> handles;
    for (int index = 0; index < 2000; ++index) {
      handles.push_back(spawn_detached([index] {
        volatile char scribble[8192];
        for (std::size_t at = 0; at < sizeof scribble; ++at) scribble[at] = static_cast<char>(index);
        std::this_thread::sleep_for(std::chrono::microseconds(400));
        return scribble[index % sizeof scribble] == static_cast<char>(index) ? 1 : 0;
      }));
    }
    int sum = 0;
    for (auto& handle : handles) sum += handle.get();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return sum == 2000;
  });
  EXPECT_EQ(status, 0);
  for (int index = 0; index < 64; ++index) EXPECT_EQ(sleepers[index].get(), index);
}

}  // namespace
}  // namespace tarnwick::runtime
