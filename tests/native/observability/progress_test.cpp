/*
 * Tests a progress value that one side sets and any number of readers wait on. Each reader tracks
 * what it has already seen, so wait_changed() reports a change, a timeout or the close, while
 * snapshot() gives the latest value. Destroying the Progress is what closes it.
 */
#include "tarnwick/observability/progress.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

namespace tarnwick::observability {
namespace {

using runtime::Deadline;
constexpr auto kBriefly = std::chrono::milliseconds(20);

TEST(Progress, SeveralSetsBetweenTwoWaitsAreOneChange) {
  Progress progress(core::Json(0));
  ProgressReader reader = progress.reader();
  for (int value = 1; value <= 3; ++value) progress.set(core::Json(value));
  // Needs no deadline: the sets of 1, 2 and 3 are already there, so it returns at once.
  EXPECT_EQ(reader.wait_changed(), ProgressWait::kChanged);
  EXPECT_EQ(reader.snapshot().get(), core::Json(3));
  // The first wait consumed all three sets; had any been left over, this would be kChanged.
  EXPECT_EQ(reader.wait_changed(Deadline::after(kBriefly)), ProgressWait::kTimedOut);
}

TEST(Progress, AReaderMadeAfterASetWaitsForTheNextOne) {
  Progress progress(core::Json(0));
  progress.set(core::Json(1));
  // A new reader counts the current value as seen, so the earlier set does not wake it.
  ProgressReader reader = progress.reader();
  EXPECT_EQ(reader.wait_changed(Deadline::after(kBriefly)), ProgressWait::kTimedOut);
  progress.set(core::Json(1));  // an equal value is still a change
  EXPECT_EQ(reader.wait_changed(), ProgressWait::kChanged);
}

TEST(Progress, ClosingWakesAWaitingReaderAfterItsLastChange) {
  std::optional<Progress> progress(std::in_place, core::Json("start"));
  ProgressReader waiting = progress->reader();
  ProgressReader behind = progress->reader();
  std::thread waiter([&] { EXPECT_EQ(waiting.wait_changed(), ProgressWait::kClosed); });
  std::this_thread::sleep_for(kBriefly);  // lets the waiter block (either order passes)
  progress.reset();
  waiter.join();
  EXPECT_EQ(waiting.wait_changed(), ProgressWait::kClosed);
  // The last value stays readable after the Progress is gone.
  EXPECT_EQ(waiting.snapshot().get(), core::Json("start"));

  std::optional<Progress> changed(std::in_place, core::Json(0));
  ProgressReader reader = changed->reader();
  changed->set(core::Json(9));
  changed.reset();
  EXPECT_EQ(reader.wait_changed(), ProgressWait::kChanged);  // the change before the close comes first
  EXPECT_EQ(reader.wait_changed(), ProgressWait::kClosed);
  EXPECT_EQ(reader.snapshot().get(), core::Json(9));
  static_cast<void>(behind);
}

TEST(Progress, CountsTheReadersAlive) {
  Progress progress(core::Json(nullptr));
  EXPECT_EQ(progress.reader_count(), 0u);
  std::optional<ProgressReader> first = progress.reader();
  ProgressReader second = progress.reader();
  EXPECT_EQ(progress.reader_count(), 2u);
  // A move hands the count over: the moved-from reader no longer counts, so the total stays 2.
  ProgressReader moved = std::move(second);
  EXPECT_EQ(progress.reader_count(), 2u);
  first.reset();
  EXPECT_EQ(progress.reader_count(), 1u);
}

}  // namespace
}  // namespace tarnwick::observability
