#include "tarnwick/runtime/data_parallel.hpp"

#include <gtest/gtest.h>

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
    for (const std::size_t grain : {0u, 1u, 64u, 1u << 20}) {
      std::vector<std::atomic<int>> visits(count);
      parallel_ranges(count, grain, [&](std::size_t begin, std::size_t end) {
        ASSERT_LT(begin, end);
        for (std::size_t i = begin; i < end; ++i) visits[i].fetch_add(1);
      });
      for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(visits[i].load(), 1) << count << " " << grain << " " << i;
    }
  }
}

TEST(DataParallel, MapKeepsItemOrder) {
  std::vector<int> items(5000);
  std::iota(items.begin(), items.end(), 0);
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
      std::this_thread::sleep_for(std::chrono::milliseconds(begin == 0 ? 0 : 20));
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
  scope.cancel();
  std::atomic<int> ended{0};
  EXPECT_THROW(parallel_ranges(32, 1, [&](std::size_t, std::size_t) { ended.fetch_add(1); }), Cancelled);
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
          for (std::size_t inner = inner_begin; inner < inner_end; ++inner) visits[outer * kInner + inner].fetch_add(1);
        });
      }
    });
  };
  std::vector<std::thread> callers;
  for (int caller = 0; caller < 4; ++caller) callers.emplace_back(nested);
  for (auto& caller : callers) caller.join();
  for (std::size_t i = 0; i < visits.size(); ++i) ASSERT_EQ(visits[i].load(), 4) << i;
}

TEST(DataParallel, EveryRangeRunsUnderTheCallersToken) {
  CancelScope scope;
  std::atomic<int> outside{0};
  for (int loop = 0; loop < 50; ++loop) {
    parallel_ranges(64, 1, [&](std::size_t, std::size_t) {
      if (!current_cancel_token().descends_from(scope.token())) outside.fetch_add(1);
    });
  }
  EXPECT_EQ(outside.load(), 0);
}

TEST(DataParallel, ForkedChildRunsLoopsOfItsOwn) {
  if (!kForkedChildrenMayStartThreads) GTEST_SKIP() << "threads cannot start in a forked child here";
  std::atomic<std::size_t> sum{0};
  parallel_ranges(1000, 1, [&](std::size_t begin, std::size_t end) { sum.fetch_add(end - begin); });
  // The parent's helpers are gone in the child: its loops must neither hang
  // nor miss a range.
  const int code = run_in_forked_child([] {
    std::atomic<std::size_t> child_sum{0};
    for (int loop = 0; loop < 20; ++loop) {
      parallel_ranges(1000, 1, [&](std::size_t begin, std::size_t end) { child_sum.fetch_add(end - begin); });
    }
    return child_sum.load() == 20000;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(sum.load(), 1000u);
}

}  // namespace
}  // namespace tarnwick::runtime
