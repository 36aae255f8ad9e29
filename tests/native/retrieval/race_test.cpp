/*
 * Tests the race between several retrievers for one query, using stubs that answer or fail after a
 * set delay. The first success is returned and the remaining children are cancelled; if no child
 * succeeds, the failures are gathered into one error. The stubs count how their calls ended, which
 * lets a test check the losers as soon as retrieve returns.
 */
#include "tarnwick/retrieval/rerank.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tarnwick/core/error.hpp"
#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/sleep.hpp"

namespace tarnwick::retrieval {
namespace {

using namespace std::chrono_literals;

// Waits `delay` on the kit's timer (so cancellation ends it), then answers
// one document or fails; counts how its calls ended.
class TimedRetriever final : public Retriever {
 public:
  TimedRetriever(std::string name, std::chrono::milliseconds delay, bool fails)
      : name_(std::move(name)), delay_(delay), fails_(fails) {}
  std::atomic<int> finished{0};
  std::atomic<int> cancelled{0};

 private:
  std::vector<core::Document> do_retrieve(std::string_view, std::size_t) override {
    try {
      runtime::sleep_for(delay_);
    } catch (...) {
      // Counts the interrupted wait, then rethrows so that the race still sees the call end by
      // exception.
      ++cancelled;
      throw;
    }
    // Raised before the failure check, so a call that waits its full delay and then fails counts
    // as finished too.
    ++finished;
    if (fails_) throw core::Error::provider(name_ + " down");
    core::Document document;
    document.content = name_;
    return {document};
  }

  std::string name_;
  std::chrono::milliseconds delay_;
  bool fails_;
};

TEST(RaceRetriever, FirstSuccessWinsAndLosersAreStoppedBeforeReturn) {
  auto fast_failure = std::make_shared<TimedRetriever>("fast", 0ms, true);
  auto winner = std::make_shared<TimedRetriever>("winner", 20ms, false);
  // The delay of 10 s is far longer than the winner's 20 ms, so this child is still waiting when
  // the race is decided.
  auto slow = std::make_shared<TimedRetriever>("slow", 10s, false);
  RaceRetriever race({fast_failure, winner, slow});
  const std::vector<core::Document> hits = race.retrieve("q", 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].content, "winner");
  // Already ended, cancelled, when retrieve returned.
  EXPECT_EQ(slow->cancelled.load(), 1);
  EXPECT_EQ(slow->finished.load(), 0);
}

TEST(RaceRetriever, EveryFailureListedInCompletionOrder) {
  // Passed first but ending last, so the expected message tells completion order apart from
  // constructor order.
  auto later = std::make_shared<TimedRetriever>("later", 60ms, true);
  auto sooner = std::make_shared<TimedRetriever>("sooner", 0ms, true);
  RaceRetriever race({later, sooner});
  try {
    race.retrieve("q", 1);
    FAIL();
  } catch (const core::Error& error) {
    EXPECT_EQ(error.kind(), core::ErrorKind::kOther);
    EXPECT_STREQ(error.what(),
                 "other: RaceRetriever: all 2 inners failed:\n  - provider error: sooner down\n"
                 "  - provider error: later down");
  }
}

TEST(RaceRetriever, OneChildPassesItsOwnError) {
  RaceRetriever race({std::make_shared<TimedRetriever>("only", 0ms, true)});
  try {
    race.retrieve("q", 1);
    FAIL();
  } catch (const core::Error& error) {
    // With a single child there is no "all N inners failed" wrapper around the message.
    EXPECT_STREQ(error.what(), "provider error: only down");
  }
  EXPECT_THROW(RaceRetriever({}), std::invalid_argument);
}

}  // namespace
}  // namespace tarnwick::retrieval
