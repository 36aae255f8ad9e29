/*
 * Exercises a counting semaphore and a cancellable mutex through grants, refusals, timeouts and
 * cancellation, with plain threads or spawned tasks as competing waiters. Permits leave through
 * acquire or try_acquire and return when the SemaphorePermit goes out of scope, unless forget has
 * cut them loose. The tests about queue order poll waiter_count until a waiter is known to be
 * queued before they add permits, cancel or unlock, so the order of arrival does not depend on the
 * scheduler. Several finish by comparing available_permits with the expected total, which exposes
 * a permit lost or returned twice.
 */
#include "tarnwick/runtime/semaphore.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tarnwick/runtime/cancellable_mutex.hpp"
#include "tarnwick/runtime/runtime.hpp"
#include "test_support.hpp"

namespace tarnwick::runtime {
namespace {

using namespace testing;

TEST(Semaphore, PermitsComeBackWhenDroppedOrStayWhenForgotten) {
  Semaphore semaphore(3);
  {
    SemaphorePermit two = semaphore.acquire(2);
    EXPECT_EQ(two.count(), 2u);
    EXPECT_EQ(semaphore.available_permits(), 1u);
    // One permit is free and two are wanted, so the request fails as a whole. The count of 3 after
    // the scope shows that the failed try kept nothing.
    EXPECT_FALSE(semaphore.try_acquire(2));
  }
  EXPECT_EQ(semaphore.available_permits(), 3u);
  // A forgotten permit is not returned when the temporary dies: 3 - 1 leaves 2 until add_permits
  // makes up for it.
  semaphore.acquire(1).forget();
  EXPECT_EQ(semaphore.available_permits(), 2u);
  // Two are free and three are wanted, so the deadline ends the wait and the result tests false.
  // The try for 3 below succeeds just because this request took nothing with it: 2 + 1 = 3.
  EXPECT_FALSE(semaphore.acquire(3, Deadline::after(10ms)));
  semaphore.add_permits(1);
  EXPECT_TRUE(semaphore.try_acquire(3));
}

TEST(Semaphore, APermitGivesBackWhatItNoLongerNeedsAndServesTheQueue) {
  Semaphore semaphore(16);
  SemaphorePermit room = semaphore.acquire(16);
  std::atomic<bool> is_served{false};
  // All 16 permits are out, so this acquire has to queue. The loop below waits for that; otherwise
  // the release could come first and the hand-over to a queued waiter would go untested.
  std::thread waiter([&] {
    const SemaphorePermit six = semaphore.acquire(6);
    is_served = true;
  });
  while (semaphore.waiter_count() == 0) std::this_thread::yield();
  room.release_beyond(20);  // holds fewer: nothing to give back
  EXPECT_EQ(room.count(), 16u);
  // Keeps 10 of 16 and returns 6, exactly what the waiter asks for. The join hangs if returned
  // permits are not passed on to the queue.
  room.release_beyond(10);
  waiter.join();
  EXPECT_TRUE(is_served);
  EXPECT_EQ(room.count(), 10u);
  // The waiter's own permit died with its thread, so its 6 are free again by the time the join
  // returns.
  EXPECT_EQ(semaphore.available_permits(), 6u);
  room.release_beyond(0);
  EXPECT_EQ(room.count(), 0u);
  EXPECT_EQ(semaphore.available_permits(), 16u);
}

TEST(Semaphore, CountsUpToTwoToTheSixtyOneMinusOne) {
  Semaphore full(Semaphore::kMaxPermits);
  EXPECT_EQ(full.available_permits(), Semaphore::kMaxPermits);
  EXPECT_THROW(full.add_permits(1), std::invalid_argument);
  {
    SemaphorePermit all = full.acquire(Semaphore::kMaxPermits);
    EXPECT_EQ(full.available_permits(), 0u);
    // The limit counts permits that are held as well as free ones: with none available, one more
    // is still refused, since the total would pass the maximum once `all` is returned.
    EXPECT_THROW(full.add_permits(1), std::invalid_argument);
  }
  EXPECT_EQ(full.available_permits(), Semaphore::kMaxPermits);
  EXPECT_THROW(Semaphore(Semaphore::kMaxPermits + 1), std::invalid_argument);
  EXPECT_THROW(full.acquire(0), std::invalid_argument);
  // More than the semaphore can ever hold is an argument error at once; without a deadline such a
  // request would otherwise wait forever.
  EXPECT_THROW(full.acquire(Semaphore::kMaxPermits + 1), std::invalid_argument);
}

TEST(Semaphore, ServesWaitersStrictlyInArrivalOrder) {
  Semaphore semaphore(0);
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  // A large request first: a later small one must not overtake it.
  const std::uint64_t wanted[] = {3, 1, 2};
  for (int waiter_idx = 0; waiter_idx < 3; ++waiter_idx) {
    waiters.emplace_back([&, waiter_idx] {
      SemaphorePermit permit = semaphore.acquire(wanted[waiter_idx]);
      std::lock_guard lock(order_mutex);
      order.push_back(waiter_idx);
      // Forgetting uses the permits up. If the first waiter gave its 3 back, they would serve the
      // other two and the stepwise checks below would fail.
      permit.forget();
    });
    // Each one queues before the next starts.
    EXPECT_TRUE(eventually([&] { return semaphore.waiter_count() == static_cast<std::size_t>(waiter_idx) + 1; }));
  }
  // Polls because a served thread records itself some time after add_permits has returned.
  auto order_is = [&](std::vector<int> expected) {
    return eventually([&] {
      std::lock_guard lock(order_mutex);
      return order == expected;
    });
  };
  semaphore.add_permits(2);  // enough for the second, not the first
  // Permits are handed out under the semaphore's lock: nobody was served.
  EXPECT_EQ(semaphore.waiter_count(), 3u);
  EXPECT_EQ(semaphore.available_permits(), 2u);
  semaphore.add_permits(1);
  EXPECT_TRUE(order_is({0}));
  semaphore.add_permits(1);
  EXPECT_TRUE(order_is({0, 1}));
  semaphore.add_permits(2);
  EXPECT_TRUE(order_is({0, 1, 2}));
  for (auto& waiter : waiters) waiter.join();
  // 2 + 1 + 1 + 2 = 6 permits were added and 3 + 1 + 2 = 6 were taken and forgotten.
  EXPECT_EQ(semaphore.available_permits(), 0u);
}

TEST(Semaphore, AcquireCancelledWhileQueuedLetsTheNextOneThrough) {
  Semaphore semaphore(2);
  CancelToken head_token;
  std::atomic<bool> head_cancelled{false};
  // Wants 5 of 2 permits with no deadline, so its own token is what ends the wait.
  std::thread head([&] {
    try {
      semaphore.acquire(5, Deadline::never(), head_token);
    } catch (const Cancelled&) {
      head_cancelled = true;
    }
  });
  EXPECT_TRUE(eventually([&] { return semaphore.waiter_count() == 1; }));
  // Two permits are free and this task wants one: it waits purely because the head is in front of
  // it.
  auto behind = spawn([&] { return semaphore.acquire(1).count(); });
  EXPECT_TRUE(eventually([&] { return semaphore.waiter_count() == 2; }));
  EXPECT_FALSE(behind.is_finished());
  const double waited = elapsed_ms([&] {
    // No permits are added here. Leaving the queue must itself make the semaphore look at the next
    // waiter, or `behind` would stay parked.
    head_token.cancel();
    EXPECT_EQ(behind.get(), 1u);
  });
  EXPECT_LT(waited, kPromptMs);
  head.join();
  EXPECT_TRUE(head_cancelled);
  EXPECT_EQ(semaphore.available_permits(), 2u);
}

TEST(Semaphore, ATimedOutHeadAlsoLetsTheNextOneThrough) {
  Semaphore semaphore(1);
  std::atomic<bool> head_gave_up{false};
  std::thread head([&] {
    EXPECT_FALSE(semaphore.acquire(2, Deadline::after(300ms)));
    head_gave_up = true;
  });
  // On a slow machine the head may time out before a poll sees it queued; the second condition
  // lets the test go on then.
  EXPECT_TRUE(eventually([&] { return semaphore.waiter_count() == 1 || head_gave_up.load(); }));
  // Queued behind the head, unless the head already gave up (then this round
  // proves less, but nothing is wrong).
  EXPECT_TRUE(semaphore.acquire(1, Deadline::after(5s)));
  head.join();
}

TEST(Semaphore, CancellationRacingAGrantLosesNoPermit) {
  // A permit granted to a waiter at the moment it is cancelled is either
  // returned to the caller or given back: none leaks.
  Semaphore semaphore(0);
  for (int round = 0; round < 300; ++round) {
    CancelToken token;
    std::thread waiter([&] {
      try {
        semaphore.acquire(1, Deadline::never(), token);
      } catch (const Cancelled&) {
      }
    });
    std::thread releaser([&] { semaphore.add_permits(1); });
    std::thread canceller([&] { token.cancel(); });
    waiter.join();
    releaser.join();
    canceller.join();
    // If the grant won, the discarded permit has come back; if the cancellation won, the added one
    // was not taken. Both ways one is left, and the next line uses it up so that each round starts
    // from zero.
    EXPECT_EQ(semaphore.available_permits(), 1u);
    semaphore.acquire().forget();
  }
}

TEST(Semaphore, NeverLetsMoreThanItsPermitsIn) {
  Semaphore semaphore(3);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (int thread_idx = 0; thread_idx < 8; ++thread_idx) {
    threads.emplace_back([&] {
      for (int round = 0; round < 300; ++round) {
        SemaphorePermit permit = semaphore.acquire();
        const int now = ++inside;
        int seen = most.load();
        // Raises `most` to `now`. A failed exchange reloads `seen`, so the loop ends once another
        // thread has recorded as much or more.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // Must come before the permit is dropped at the end of the round, or the next thread in
        // could be counted together with this one and push `most` past 3.
        --inside;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(most.load(), 3);
  EXPECT_EQ(semaphore.available_permits(), 3u);
}

TEST(CancellableMutex, LocksInOrderAndGivesUpOnCancelOrDeadline) {
  CancellableMutex mutex;
  MutexGuard held = mutex.lock();
  EXPECT_TRUE(held.owns_lock());
  EXPECT_FALSE(mutex.try_lock());
  EXPECT_FALSE(mutex.lock(Deadline::after(10ms)));

  auto waiting = spawn([&] { mutex.lock(); });
  EXPECT_TRUE(eventually([&] { return mutex.waiter_count() == 1; }));
  waiting.cancel();
  EXPECT_THROW(waiting.get(), Cancelled);
  // The cancelled waiter has left the queue, so the counts awaited below start from zero.
  EXPECT_EQ(mutex.waiter_count(), 0u);

  std::vector<int> order;
  std::vector<std::thread> lockers;
  for (int locker_idx = 0; locker_idx < 3; ++locker_idx) {
    lockers.emplace_back([&, locker_idx] {
      MutexGuard guard = mutex.lock();
      order.push_back(locker_idx);  // guarded by `mutex`
    });
    EXPECT_TRUE(eventually([&] { return mutex.waiter_count() == static_cast<std::size_t>(locker_idx) + 1; }));
  }
  // Starts the chain: each locker's guard releases the mutex as its thread ends, which lets the
  // next one in.
  held.unlock();
  for (auto& locker : lockers) locker.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(mutex.try_lock());
}

}  // namespace
}  // namespace tarnwick::runtime
