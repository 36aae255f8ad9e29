/*
 * Runs concurrent_load over scripted loaders and checks that outcomes keep the order of their
 * loaders, that a failure fills just its own slot, and that the limit on overlapping loads holds.
 * The loaders of a test share two atomics, the loads running now and the highest number seen,
 * which the test owns and reads once the call has returned.
 */
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "tarnwick/loaders/files/directory.hpp"

namespace tarnwick::loaders::files {
namespace {

// A loader whose load is scripted: it counts the loads in flight.
class ScriptedLoader final : public Loader {
 public:
  enum class Outcome { kDocument, kLoaderError, kOtherException };
  ScriptedLoader(Outcome outcome, std::atomic<int>& running, std::atomic<int>& peak)
      : outcome_(outcome), running_(running), peak_(peak) {}

  Documents load() const override {
    const int now = ++running_;
    int seen = peak_.load();
    // A failed exchange writes the current peak into seen, so the loop ends once this count is
    // stored or another thread has stored one at least as high. With now 2 and seen 1 it stores 2.
    while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
    }
    // Keeps the load in flight long enough for others to overlap with it and show in the peak.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Must come before the throws, or a failed load would count as running for good.
    --running_;
    if (outcome_ == Outcome::kLoaderError) throw LoaderError::message("scripted failure");
    if (outcome_ == Outcome::kOtherException) throw std::runtime_error("boom");
    core::Document document;
    document.content = "ok";
    return {document};
  }
  Documents load_opened(OpenFile&) const override { return load(); }

 private:
  Outcome outcome_;
  std::atomic<int>& running_;
  std::atomic<int>& peak_;
};

TEST(ConcurrentLoad, EachOutcomeStaysInItsSlotAndTheLimitHolds) {
  std::atomic<int> running{0}, peak{0};
  std::vector<std::shared_ptr<const Loader>> loaders;
  for (int index = 0; index < 10; ++index) {
    const auto outcome = index == 3   ? ScriptedLoader::Outcome::kLoaderError
                         : index == 7 ? ScriptedLoader::Outcome::kOtherException
                                      : ScriptedLoader::Outcome::kDocument;
    loaders.push_back(std::make_shared<ScriptedLoader>(outcome, running, peak));
  }
  const std::vector<LoadOutcome> outcomes = concurrent_load(loaders, 2);
  ASSERT_EQ(outcomes.size(), 10u);
  for (std::size_t index = 0; index < outcomes.size(); ++index) {
    if (index == 3) {
      EXPECT_STREQ(std::get<LoaderError>(outcomes[index]).what(), "scripted failure");
    } else if (index == 7) {
      EXPECT_STREQ(std::get<LoaderError>(outcomes[index]).what(), "loader task panicked: boom");
    } else {
      EXPECT_EQ(std::get<Documents>(outcomes[index]).at(0).content, "ok");
    }
  }
  EXPECT_LE(peak.load(), 2);
}

TEST(ConcurrentLoad, ZeroMeansOneAndEmptyMeansNothing) {
  std::atomic<int> running{0}, peak{0};
  // Four copies of one pointer: the same loader is loaded four times, so its load must not depend
  // on state of its own.
  std::vector<std::shared_ptr<const Loader>> loaders(
      4, std::make_shared<ScriptedLoader>(ScriptedLoader::Outcome::kDocument, running, peak));
  EXPECT_EQ(concurrent_load(loaders, 0).size(), 4u);
  EXPECT_EQ(peak.load(), 1);
  EXPECT_TRUE(concurrent_load({}, 4).empty());
}

}  // namespace
}  // namespace tarnwick::loaders::files
