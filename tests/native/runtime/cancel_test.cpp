/*
 * Checks cancellation from the token up to the scope. Tokens form a tree in which a cancel or a
 * deadline passes down to descendants and never up; callbacks hang on a token and run when it is
 * cancelled; a scope makes a token the current one and puts the former back when it ends. The
 * timed tests poll with eventually or sleep past a deadline, and the last test races registration,
 * removal and cancel across threads.
 */
#include "tarnwick/runtime/cancel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace tarnwick::runtime {
namespace {

using namespace testing;

TEST(CancelToken, CancelReachesDescendantsNotAncestors) {
  CancelToken root;
  CancelToken child = root.child();
  CancelToken grandchild = child.child();
  CancelToken sibling = root.child();
  child.cancel();
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_EQ(grandchild.reason(), CancelReason::kCancelled);
  root.cancel();
  EXPECT_TRUE(sibling.is_cancelled());
  // A child made after the cancel is born cancelled.
  EXPECT_TRUE(root.child().is_cancelled());
}

TEST(CancelToken, DescendsFromItselfAndItsAncestorsOnly) {
  CancelToken root;
  CancelToken child = root.child();
  // A deadline of its own does not cut a token off from its ancestors.
  CancelToken grandchild = child.child(Deadline::after(std::chrono::hours(1)));
  EXPECT_TRUE(grandchild.descends_from(root));
  EXPECT_TRUE(grandchild.descends_from(child));
  EXPECT_TRUE(child.descends_from(child));
  EXPECT_FALSE(root.descends_from(child));
  EXPECT_FALSE(root.child().descends_from(child));
  EXPECT_FALSE(child.descends_from(CancelToken::never()));
  // The inert token does not descend even from itself, unlike child above.
  EXPECT_FALSE(CancelToken::never().descends_from(CancelToken::never()));
}

TEST(CancelToken, InertTokenNeverCancels) {
  CancelToken inert = CancelToken::never();
  inert.cancel();
  EXPECT_FALSE(inert.is_cancelled());
  EXPECT_FALSE(inert.can_be_cancelled());
  EXPECT_NO_THROW(inert.throw_if_cancelled());
  // Its child is a root of its own.
  CancelToken child = inert.child();
  child.cancel();
  EXPECT_TRUE(child.is_cancelled());
}

TEST(CancelToken, DeadlineCancelsOnTimeAndIsInherited) {
  CancelToken root;
  const Deadline deadline = Deadline::after(50ms);
  CancelToken timed = root.child(deadline);
  // A child may ask for more time than its parent has, but the earlier deadline wins: 10 s
  // requested, 50 ms granted.
  CancelToken later = timed.child(Deadline::after(10s));
  EXPECT_EQ(later.deadline(), deadline);
  EXPECT_FALSE(timed.is_cancelled());
  ASSERT_TRUE(eventually([&] { return later.is_cancelled(); }));
  // Polling shows that the cancel comes; this shows that it did not come early.
  EXPECT_GE(Clock::now(), deadline.time_point());
  EXPECT_EQ(timed.reason(), CancelReason::kDeadlineExceeded);
  EXPECT_EQ(later.reason(), CancelReason::kDeadlineExceeded);
  EXPECT_FALSE(root.is_cancelled());
  // A deadline already past cancels at once.
  EXPECT_TRUE(root.child(Deadline::after(-1ms)).is_cancelled());
  try {
    later.throw_if_cancelled();
    FAIL() << "not thrown";
  } catch (const Cancelled& error) {
    EXPECT_STREQ(error.what(), "deadline exceeded");
  }
}

TEST(CancelToken, FirstReasonStays) {
  // A round counts only when the cancel came before the deadline; a stalled
  // machine may let the deadline win a round, so try a few.
  for (int round = 0; round < 5; ++round) {
    const Deadline deadline = Deadline::after(20ms);
    CancelToken token = CancelToken().child(deadline);
    token.cancel();
    // If the deadline is still ahead here, the cancel above surely came before it. The 40 ms sleep
    // then outlasts the 20 ms deadline, so the reason is read after both events.
    if (deadline.has_passed()) continue;
    std::this_thread::sleep_for(40ms);
    EXPECT_EQ(token.reason(), CancelReason::kCancelled);
    EXPECT_STREQ(Cancelled(token.reason()).what(), "cancelled");
    return;
  }
  ADD_FAILURE() << "the deadline passed before the cancel in every round";
}

TEST(CancelCallback, RunsOnceOnCancelOrAtOnceWhenAlreadyCancelled) {
  CancelToken token;
  int calls = 0;
  {
    CancelCallback callback(token, [&] { ++calls; });
    EXPECT_EQ(calls, 0);
    token.cancel();
    token.cancel();
    EXPECT_EQ(calls, 1);
    // The token is already cancelled, so the constructor itself runs the callback and calls goes
    // from 1 to 2.
    CancelCallback late(token, [&] { ++calls; });
    EXPECT_EQ(calls, 2);
  }
  CancelToken other;
  { CancelCallback gone(other, [&] { ++calls; }); }
  // The callback was destroyed before this cancel, so it must not run and calls stays at 2.
  other.cancel();
  EXPECT_EQ(calls, 2);
}

TEST(CancelCallback, DestructorWaitsForACallbackRunningElsewhere) {
  CancelToken token;
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  // Held by pointer so that the test can destroy the callback at a chosen moment, while it runs on
  // the other thread.
  auto callback = std::make_unique<CancelCallback>(token, [&] {
    started = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread canceller([&] { token.cancel(); });
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  // The callback has started and is in its 50 ms sleep. A destructor that returned without waiting
  // would leave finished false at the next check.
  callback.reset();
  EXPECT_TRUE(finished);
  canceller.join();
}

TEST(CancelScope, InstallsNestsAndRestores) {
  EXPECT_FALSE(current_cancel_token().can_be_cancelled());
  {
    CancelScope outer;
    EXPECT_EQ(current_cancel_token(), outer.token());
    {
      CancelScope inner(Deadline::after(10s));
      EXPECT_EQ(current_cancel_token(), inner.token());
      // The inner scope's token descends from the outer one, so this cancel reaches it although
      // the inner scope is the current one.
      outer.cancel();
      EXPECT_TRUE(inner.token().is_cancelled());
    }
    EXPECT_EQ(current_cancel_token(), outer.token());
    CancelToken own;
    {
      // Given a token, a scope installs that very token and not a child of it, hence the equality
      // below.
      CancelScope exact(own);
      EXPECT_EQ(current_cancel_token(), own);
    }
  }
  EXPECT_FALSE(current_cancel_token().can_be_cancelled());
}

TEST(CancelToken, ConcurrentCancelRegisterAndDropAreSafe) {
  for (int round = 0; round < 50; ++round) {
    CancelToken root;
    std::atomic<int> fired{0};
    std::vector<std::thread> threads;
    for (int thread_idx = 0; thread_idx < 4; ++thread_idx) {
      threads.emplace_back([&] {
        for (int child_idx = 0; child_idx < 50; ++child_idx) {
          CancelToken child = root.child();
          CancelCallback callback(child, [&] { fired.fetch_add(1); });
        }
      });
    }
    threads.emplace_back([&] { root.cancel(); });
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(root.is_cancelled());
    // Four threads make 50 callbacks each, so 200 is the most if each fires at most once. Fewer
    // may fire: a callback dropped before the root is cancelled never runs, so no lower bound can
    // be checked.
    EXPECT_LE(fired.load(), 200);
  }
}

}  // namespace
}  // namespace tarnwick::runtime
