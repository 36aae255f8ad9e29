/*
 * Tests a stop signal that is shared by copying it: threads and runtime tasks capture copies, and
 * one signal() releases them all. wait() returns true once signalled and false if its deadline
 * passes first.
 */
#include "tarnwick/observability/shutdown.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tarnwick/runtime/runtime.hpp"

namespace tarnwick::observability {
namespace {

TEST(ShutdownSignal, OneSignalReleasesEveryWaiterAndLaterWaitsReturnAtOnce) {
  ShutdownSignal stop;
  EXPECT_FALSE(stop.is_signaled());
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int waiter = 0; waiter < 8; ++waiter) {
    waiters.emplace_back([stop, &released] {
      EXPECT_TRUE(stop.wait());
      released.fetch_add(1);
    });
  }
  // Some waiters run on the shared runtime, where a wait counts as blocked.
  std::vector<runtime::JoinHandle<bool>> tasks;
  for (int task = 0; task < 4; ++task) tasks.push_back(runtime::spawn([stop] { return stop.wait(); }));
  stop.signal();
  // A repeated signal changes nothing.
  stop.signal();
  for (std::thread& waiter : waiters) waiter.join();
  for (auto& task : tasks) EXPECT_TRUE(task.get());
  EXPECT_EQ(released.load(), 8);
  EXPECT_TRUE(stop.is_signaled());
  EXPECT_TRUE(stop.wait());
}

TEST(ShutdownSignal, ASignalRacingTheStartOfAWaitIsNeverLost) {
  // Many rounds, because the signal may land before, during or after the waiter's check. A lost
  // one would leave join() hanging.
  for (int round = 0; round < 2000; ++round) {
    ShutdownSignal stop;
    std::thread waiter([stop] { EXPECT_TRUE(stop.wait()); });
    stop.signal();
    waiter.join();
  }
}

TEST(ShutdownSignal, AWaitWithADeadlineEndsUnsignalled) {
  ShutdownSignal stop;
  EXPECT_FALSE(stop.wait(runtime::Deadline::after(std::chrono::milliseconds(5))));
}

}  // namespace
}  // namespace tarnwick::observability
