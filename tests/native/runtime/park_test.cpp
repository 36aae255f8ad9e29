// The parking primitive under every wait, and the spin budget in front of it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "parker.hpp"
#include "tarnwick/runtime/spin.hpp"
#include "test_support.hpp"

namespace tarnwick::runtime::detail {
namespace {

using namespace testing;

TEST(Parker, PermitBeforeParkIsConsumedAndDeadlineEndsPark) {
  Parker& parker = Parker::current();
  parker.unpark();
  parker.unpark();  // a permit, not a count
  EXPECT_LT(elapsed_ms([&] { parker.park_until(Deadline::never()); }), kPromptMs);
  // The second unpark left nothing: this park lasts until its deadline.
  EXPECT_GE(elapsed_ms([&] { parker.park_until(Deadline::after(20ms)); }), 19.0);
  EXPECT_LT(elapsed_ms([&] { parker.park_until(Deadline::after(-1ms)); }), kPromptMs);
}

TEST(Parker, WakesAParkedThreadEveryTime) {
  // Many rounds of park against unpark from another thread: no wake-up is
  // lost whichever side comes first.
  constexpr int kRounds = 2000;
  std::atomic<Parker*> target{nullptr};
  std::atomic<int> seen{0};
  std::thread parked([&] {
    Parker& own = Parker::current();
    target.store(&own);
    for (int round = 0; round < kRounds; ++round) {
      while (seen.load() == round) own.park_until(Deadline::never());
    }
  });
  while (target.load() == nullptr) std::this_thread::yield();
  for (int round = 0; round < kRounds; ++round) {
    seen.store(round + 1);
    target.load()->unpark();
    while (round % 7 == 0 && seen.load() != round + 1) std::this_thread::yield();
  }
  parked.join();
  EXPECT_EQ(seen.load(), kRounds);
}

TEST(SpinBudget, GrowsWhileSpinsSucceedAndShrinksWhenTheyFail) {
  SpinBudget budget(16, 1024);
  EXPECT_EQ(budget.budget(), 1024);
  for (int round = 0; round < 20; ++round) EXPECT_FALSE(budget.spin([] { return false; }));
  EXPECT_EQ(budget.budget(), 16);
  int calls = 0;
  EXPECT_TRUE(budget.spin([&] { return ++calls > 12; }));
  EXPECT_GT(budget.budget(), 16);
  for (int round = 0; round < 20; ++round) EXPECT_FALSE(budget.spin([] { return false; }));
  EXPECT_EQ(budget.budget(), 16);  // never below the minimum
  for (int round = 0; round < 20; ++round) {
    int left = budget.budget() - 1;
    EXPECT_TRUE(budget.spin([&] { return left-- <= 0; }));
  }
  EXPECT_EQ(budget.budget(), 1024);  // never above the maximum
}

}  // namespace
}  // namespace tarnwick::runtime::detail
