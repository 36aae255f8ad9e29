/*
 * Checks the loops that split a count of items over several threads: parallel_ranges,
 * parallel_pieces with the PieceClaims behind it, and parallel_map. The coverage tests keep one
 * atomic counter per item and expect an exact number of visits, which shows both missed and
 * repeated work. The others check how a loop ends on failure or cancel, which token its ranges run
 * under, and that loops still work when nested, called from several threads or run in a forked
 * child.
 */
#include "tarnwick/runtime/data_parallel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tarnwick/runtime/cancel.hpp"
#include "test_support.hpp"

namespace tarnwick::runtime {
namespace {

TEST(DataParallel, RangesCoverEveryItemOnce) {
  // One item more than there are parts: the rounded-up share leaves fewer
  // ranges than parts, whatever the machine's width.
  const std::size_t one_over_the_width = parallel_width() + 1;
  for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{7}, one_over_the_width, std::size_t{1000},
                                  std::size_t{100003}}) {
    // A grain of 0 must work like any other, and 1 << 20 is more than the largest count, 100003.
    for (const std::size_t grain : {0u, 1u, 64u, 1u << 20}) {
      std::vector<std::atomic<int>> visits(count);
      parallel_ranges(count, grain, [&](std::size_t begin, std::size_t end) {
        // No empty range may be handed out. With a count of 0 the body must therefore not run at
        // all.
        ASSERT_LT(begin, end);
        for (std::size_t i = begin; i < end; ++i) visits[i].fetch_add(1);
      });
      for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(visits[i].load(), 1) << count << " " << grain << " " << i;
    }
  }
}

TEST(DataParallel, PiecesCoverEveryItemOnce) {
  const std::size_t one_over_the_width = parallel_width() + 1;
  for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{7}, one_over_the_width, std::size_t{1000},
                                  std::size_t{100003}}) {
    for (const std::size_t piece : {0u, 1u, 3u, 64u, 1u << 20}) {
      for (const std::size_t min_share : {0u, 1u, 500u}) {
        std::vector<std::atomic<int>> visits(count);
        parallel_pieces(count, piece, min_share, [&](PieceClaims::Runner next) {
          // Each runner keeps calling next, which fills in begin and end, until it returns false
          // because no piece is left.
          for (std::size_t begin = 0, end = 0; next(begin, end);) {
            ASSERT_LT(begin, end);
            // A piece size of 0 counts as 1; the last piece may be shorter than the rest.
            ASSERT_LE(end - begin, std::max<std::size_t>(piece, 1));
            for (std::size_t i = begin; i < end; ++i) visits[i].fetch_add(1);
          }
        });
        for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(visits[i].load(), 1) << count << " " << piece << " " << i;
      }
    }
  }
}

TEST(PieceClaims, ARunnerTakesItsOwnShareInOrderThenWhatOthersLeft) {
  // 10 pieces of 10 over 3 shares: [0, 3), [3, 6), [6, 10).
  PieceClaims claims(100, 10, 3);
  std::vector<std::size_t> firsts;
  // Runner 1 begins with its own pieces 3 to 5, so at items 30, 40 and 50. It goes on to the next
  // share, 60 to 90, and then wraps around to the first, 0 to 20.
  for (std::size_t begin = 0, end = 0; claims.claim(1, begin, end);) firsts.push_back(begin);
  EXPECT_EQ(firsts, (std::vector<std::size_t>{30, 40, 50, 60, 70, 80, 90, 0, 10, 20}));
  std::size_t begin = 0;
  std::size_t end = 0;
  // Runner 0 has claimed nothing yet, but its share has been taken by runner 1, so it gets no
  // piece.
  EXPECT_FALSE(claims.claim(0, begin, end));
}

TEST(DataParallel, PiecesGoOnWhileOneRunnerIsHeldUp) {
  if (parallel_width() < 2) GTEST_SKIP() << "one runner";
  // The runner of the first piece claimed holds it until every other piece
  // has been done, its own share's included: no piece waits for it.
  constexpr std::size_t kPieces = 64;
  std::atomic<bool> is_taken{false};
  std::atomic<std::size_t> done{0};
  std::atomic<bool> others_finished{false};
  parallel_pieces(kPieces, 1, 1, [&](PieceClaims::Runner next) {
    for (std::size_t begin = 0, end = 0; next(begin, end);) {
      // The exchange returns false for exactly one claim, the first. That runner goes on to the
      // wait below, and every later claim is counted as done at once.
      if (is_taken.exchange(true)) {
        done.fetch_add(1);
        continue;
      }
      // The time limit turns a loop that would hang into a failed check: if some piece did wait
      // for this runner, done would stay below 63.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (done.load() < kPieces - 1 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      others_finished.store(done.load() == kPieces - 1);
    }
  });
  EXPECT_TRUE(others_finished.load());
}

TEST(DataParallel, MapKeepsItemOrder) {
  std::vector<int> items(5000);
  std::iota(items.begin(), items.end(), 0);
  // Each text must land at its item's index, whichever thread made it and whenever that finished.
  const auto texts = parallel_map(std::span<const int>(items), 1, [](const int& item) { return std::to_string(item); });
  ASSERT_EQ(texts.size(), items.size());
  for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(texts[i], std::to_string(items[i]));
}

TEST(DataParallel, FirstFailureInRangeOrderAfterEveryRangeEnded) {
  std::atomic<int> running{0};
  std::atomic<int> ended{0};
  try {
    parallel_ranges(64, 1, [&](std::size_t begin, std::size_t) {
      running.fetch_add(1);
      // The range starting at 0 ends at once and without failing, while the others sleep and then
      // throw. A loop that returned too soon would leave some of them still asleep.
      std::this_thread::sleep_for(std::chrono::milliseconds(begin == 0 ? 0 : 20));
      // Counted before the throw, so that failing ranges are included and ended can match running
      // once the loop has returned.
      ended.fetch_add(1);
      if (begin != 0) throw std::runtime_error("range " + std::to_string(begin));
    });
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(ended.load(), running.load());
    // The first failing range is the second one, whatever finished first.
    EXPECT_EQ(std::string(error.what()).rfind("range ", 0), 0u);
    EXPECT_NE(std::string(error.what()), "range 0");
  }
}

TEST(DataParallel, CancelledCallerEndsWithEveryRangeEnded) {
  CancelScope scope;
  // Cancelled before the loop starts, so the loop must throw however many ranges got to run,
  // possibly none.
  scope.cancel();
  std::atomic<int> ended{0};
  EXPECT_THROW(parallel_ranges(32, 1, [&](std::size_t, std::size_t) { ended.fetch_add(1); }), Cancelled);
  // A range still running after the throw would raise the count during the sleep below. It would
  // also be using a local variable of this test, which is why the loop has to wait for its ranges.
  const int seen = ended.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ended.load(), seen);
}


// Loops nested in a range, and loops of several threads at once, find the
// helpers busy and hand their ranges to the pool instead: each still covers
// every item once.
TEST(DataParallel, NestedAndConcurrentLoopsCoverEveryItemOnce) {
  constexpr std::size_t kOuter = 64;
  constexpr std::size_t kInner = 5000;
  std::vector<std::atomic<int>> visits(kOuter * kInner);
  const auto nested = [&] {
    parallel_ranges(kOuter, 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t outer = begin; outer < end; ++outer) {
        parallel_ranges(kInner, 256, [&](std::size_t inner_begin, std::size_t inner_end) {
          // Each pair of outer and inner has a counter of its own: outer 2 and inner 7 give 2 *
          // 5000 + 7 = 10007.
          for (std::size_t inner = inner_begin; inner < inner_end; ++inner) visits[outer * kInner + inner].fetch_add(1);
        });
      }
    });
  };
  std::vector<std::thread> callers;
  // All four callers share the same counters, so each item ends at 4 visits.
  for (int caller = 0; caller < 4; ++caller) callers.emplace_back(nested);
  for (auto& caller : callers) caller.join();
  for (std::size_t i = 0; i < visits.size(); ++i) ASSERT_EQ(visits[i].load(), 4) << i;
}

TEST(DataParallel, EveryRangeRunsUnderTheCallersToken) {
  CancelScope scope;
  std::atomic<int> outside{0};
  for (int loop = 0; loop < 50; ++loop) {
    parallel_ranges(64, 1, [&](std::size_t, std::size_t) {
      // A range may run under the scope's token itself or under one made from it; descends_from
      // accepts both. Only a helper running with an unrelated token is counted.
      if (!current_cancel_token().descends_from(scope.token())) outside.fetch_add(1);
    });
  }
  EXPECT_EQ(outside.load(), 0);
}

TEST(DataParallel, ForkedChildRunsLoopsOfItsOwn) {
  if (!kForkedChildrenMayStartThreads) GTEST_SKIP() << "threads cannot start in a forked child here";
  std::atomic<std::size_t> sum{0};
  // Runs a loop in the parent before the fork, so that the child starts from a process whose loops
  // have already been in use.
  parallel_ranges(1000, 1, [&](std::size_t begin, std::size_t end) { sum.fetch_add(end - begin); });
  // The parent's helpers are gone in the child: its loops must neither hang
  // nor miss a range.
  const int code = run_in_forked_child([] {
    std::atomic<std::size_t> child_sum{0};
    for (int loop = 0; loop < 20; ++loop) {
      parallel_ranges(1000, 1, [&](std::size_t begin, std::size_t end) { child_sum.fetch_add(end - begin); });
    }
    // 20 loops of 1000 items each; a missed range would leave the sum short.
    return child_sum.load() == 20000;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(sum.load(), 1000u);
}

}  // namespace
}  // namespace tarnwick::runtime
