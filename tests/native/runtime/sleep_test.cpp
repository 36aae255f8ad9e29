#include "tarnwick/runtime/sleep.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "test_support.hpp"

namespace tarnwick::runtime {
namespace {

using namespace testing;

TEST(Sleep, SleepsForTheDuration) {
  const double slept = elapsed_ms([] { sleep_for(30ms); });
  EXPECT_GE(slept, 30);
  // Bounds far below the second they guard against, so a loaded CI machine
  // that deschedules the thread does not fail the test.
  EXPECT_LT(elapsed_ms([] { sleep_for(-5ms); }), 250);
  EXPECT_LT(elapsed_ms([] { sleep_until(Deadline::after(-1s)); }), 250);
}

TEST(Sleep, WakesAtOnceWhenCancelled) {
  CancelScope scope;
  std::thread canceller([token = scope.token()] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  const double slept = elapsed_ms([] {
    try {
      sleep_for(10s);
      FAIL() << "not thrown";
    } catch (const Cancelled& error) {
      EXPECT_EQ(error.reason(), CancelReason::kCancelled);
    }
  });
  EXPECT_LT(slept, kPromptMs);
  canceller.join();
}

TEST(Sleep, AnAmbientDeadlineEndsTheSleepWithDeadlineExceeded) {
  const double slept = elapsed_ms([] {
    CancelScope timeout(Deadline::after(40ms));
    try {
      sleep_for(10s);
      FAIL() << "not thrown";
    } catch (const Cancelled& error) {
      EXPECT_EQ(error.reason(), CancelReason::kDeadlineExceeded);
    }
  });
  EXPECT_GE(slept, 40);
  EXPECT_LT(slept, kPromptMs);
}

TEST(Interval, TicksAtItsPeriodWithoutBursts) {
  // A long period keeps "at once" apart from "a period later" even on a
  // loaded machine.
  Interval interval(400ms);
  const auto start = Clock::now();
  const auto first = interval.tick();
  EXPECT_LT(first - start, 200ms);
  const auto second = interval.tick();
  EXPECT_EQ(second - first, 400ms);
  EXPECT_GE(Clock::now(), second);
  // Fall far behind: the next tick is at once, the one after a period later.
  std::this_thread::sleep_for(1200ms);
  const double late = elapsed_ms([&] { interval.tick(); });
  EXPECT_LT(late, 200);
  const double next = elapsed_ms([&] { interval.tick(); });
  EXPECT_GE(next, 300);
  EXPECT_THROW(Interval(0ms), std::invalid_argument);
}

TEST(Interval, TickIsCancellable) {
  Interval interval(10s);
  interval.tick();
  CancelToken token;
  std::thread canceller([token] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  EXPECT_LT(elapsed_ms([&] { EXPECT_THROW(interval.tick(token), Cancelled); }), kPromptMs);
  canceller.join();
}

TEST(WaitTicker, TicksWhileParkedAndMayCancelTheWait) {
  struct Counter {
    int ticks = 0;
    CancelToken to_cancel;
  } counter;
  CancelScope scope;
  counter.to_cancel = scope.token();
  {
    WaitTicker ticker(10ms, [](void* context) {
      auto* state = static_cast<Counter*>(context);
      if (++state->ticks == 3) state->to_cancel.cancel();
    }, &counter);
    // A wait nothing else would end for a minute.
    EXPECT_THROW(sleep_for(60s), Cancelled);
  }
  EXPECT_EQ(counter.ticks, 3);
  // Without the ticker nothing ticks.
  CancelScope quiet{CancelToken()};
  sleep_for(30ms);
  EXPECT_EQ(counter.ticks, 3);
}

TEST(WaitTicker, WaitsInsideATickDoNotTick) {
  int ticks = 0;
  WaitTicker ticker(5ms, [](void* context) {
    ++*static_cast<int*>(context);
    sleep_for(20ms);
  }, &ticks);
  sleep_for(30ms);
  EXPECT_GE(ticks, 1);
  EXPECT_LE(ticks, 6);
}

}  // namespace
}  // namespace tarnwick::runtime
