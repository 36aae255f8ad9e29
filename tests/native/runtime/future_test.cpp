/*
 * Checks how a promise hands its outcome to a future and how a wait on that future can end. The
 * tests first settle promises on the same thread with a value, an error or nothing, then move the
 * settling or the cancelling to a second thread. Waits end by completion, by deadline (a false
 * return) or by cancellation (a Cancelled exception).
 */
#include "tarnwick/runtime/future.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "test_support.hpp"

namespace tarnwick::runtime {
namespace {

using namespace testing;

TEST(Future, CarriesValueErrorOrBrokenPromise) {
  Promise<std::string> with_value;
  Future<std::string> value = with_value.future();
  EXPECT_FALSE(value.is_ready());
  EXPECT_TRUE(with_value.set_value("done"));
  // The first outcome stands: the second set_value returns false and get() still yields "done".
  EXPECT_FALSE(with_value.set_value("again"));
  EXPECT_EQ(value.get(), "done");

  Promise<int> with_error;
  Future<int> error = with_error.future();
  with_error.set_exception(std::make_exception_ptr(std::runtime_error("boom")));
  EXPECT_THROW(error.get(), std::runtime_error);

  Future<void> broken;
  {
    // Leaving this block destroys the promise unset, which completes the future with BrokenPromise
    // instead of leaving its waiters stuck.
    Promise<void> dropped;
    broken = dropped.future();
  }
  Outcome<void> outcome = broken.outcome();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_THROW(outcome.value(), BrokenPromise);
}

TEST(Future, WaitsAcrossThreadsAndHonoursDeadline) {
  Promise<int> promise;
  Future<int> future = promise.future();
  EXPECT_FALSE(future.wait(Deadline::after(20ms)));
  // The wait that timed out above left the future usable, so get() can still receive the 7 from
  // this thread.
  std::thread producer([promise = std::move(promise)]() mutable {
    std::this_thread::sleep_for(20ms);
    promise.set_value(7);
  });
  EXPECT_EQ(future.get(), 7);
  producer.join();
}

TEST(Future, WaitEndsAtOnceWhenTheCurrentTokenIsCancelled) {
  // Must outlive the wait: destroying it would complete the future, and the wait would no longer
  // depend on cancellation alone.
  Promise<int> never_set;
  Future<int> future = never_set.future();
  CancelScope scope;
  std::thread canceller([token = scope.token()] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  const double waited = elapsed_ms([&] { EXPECT_THROW(future.wait(), Cancelled); });
  EXPECT_LT(waited, kPromptMs);
  canceller.join();
}

TEST(Future, CancellationRacingCompletionNeverHangsNorLoses) {
  // Either the value arrives or the wait is cancelled; a value that arrived
  // is never lost to a cancellation that came at the same moment.
  int values = 0;
  int cancels = 0;
  for (int round = 0; round < 300; ++round) {
    Promise<int> promise;
    Future<int> future = promise.future();
    CancelToken token;
    std::thread completer([&promise] { promise.set_value(1); });
    std::thread canceller([&token] { token.cancel(); });
    try {
      // The token goes to this wait directly; no CancelScope makes it current, so the later get()
      // is not tied to it.
      future.wait(Deadline::never(), token);
      EXPECT_TRUE(future.is_ready());
      EXPECT_EQ(future.get(), 1);
      ++values;
    } catch (const Cancelled&) {
      ++cancels;
    }
    // Both threads hold references to this round's locals, so they are joined before the round
    // ends.
    completer.join();
    canceller.join();
  }
  EXPECT_EQ(values + cancels, 300);
}

}  // namespace
}  // namespace tarnwick::runtime
