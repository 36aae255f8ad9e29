/*
 * Checks when a caching wrapper answers from its store and when it runs the wrapped tool again.
 * The inner tool answers with its own call number, so a repeated number means a cache hit and a
 * new one means a real call. The tests cover how arguments are matched, which entry is evicted,
 * when entries expire and what happens to failures.
 */
#include "tarnwick/tools/wrappers/cached_tool.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "scripted_tool.hpp"
#include "tarnwick/core/clock.hpp"
#include "tarnwick/core/error.hpp"

namespace tarnwick::tools::wrappers {
namespace {

using testing::ScriptedTool;

// Answers with its call number, so a cached answer shows which call made it.
std::shared_ptr<ScriptedTool> counting() {
  return std::make_shared<ScriptedTool>([](int call, const core::Json&) -> core::Json { return call; });
}

// 1 and 1.0 are different keys, although nlohmann's own comparison treats them as equal.
TEST(CachedTool, MemberOrderDoesNotMatterButValuesAndNumberKindsDo) {
  auto inner = counting();
  CachedTool cached(inner, std::chrono::hours(1), 16);
  EXPECT_EQ(cached.run(core::Json::parse(R"({"a":1,"b":2})")), core::Json(0));
  EXPECT_EQ(cached.run(core::Json::parse(R"({"b":2,"a":1})")), core::Json(0));
  EXPECT_EQ(cached.run(core::Json::parse(R"({"a":1.0,"b":2})")), core::Json(1));
  EXPECT_EQ(cached.run(core::Json::parse(R"({"a":1,"b":3})")), core::Json(2));
  EXPECT_EQ(inner->calls(), 3);
  EXPECT_EQ(cached.len(), 3u);
  EXPECT_EQ(cached.name(), "scripted");
}

// Eviction follows the order of storing, not of use. A is stored first, so C pushes it out despite
// the hit, and asking for A again makes call number 3.
TEST(CachedTool, EvictsTheOldestStoreWhateverItsHits) {
  auto inner = counting();
  CachedTool cached(inner, std::chrono::hours(1), 2);
  cached.run("A");
  cached.run("B");
  cached.run("A");  // a hit: changes nothing
  cached.run("C");  // evicts A
  EXPECT_EQ(cached.len(), 2u);
  EXPECT_EQ(cached.run("B"), core::Json(1));
  EXPECT_EQ(cached.run("A"), core::Json(3));
  EXPECT_EQ(inner->calls(), 4);
}

// B replaces A in the single slot, so the second A is call number 2.
TEST(CachedTool, ZeroEntriesActsAsOne) {
  auto inner = counting();
  CachedTool cached(inner, std::chrono::hours(1), 0);
  cached.run("A");
  cached.run("B");
  EXPECT_EQ(cached.len(), 1u);
  EXPECT_EQ(cached.run("A"), core::Json(2));
}

TEST(CachedTool, ExpiredEntriesRunTheToolAgain) {
  auto inner = counting();
  auto clock = std::make_shared<core::ManualClock>();
  CachedTool cached(inner, std::chrono::milliseconds(30), 8, clock);
  cached.run("A");
  clock->advance(std::chrono::milliseconds(29));
  EXPECT_EQ(cached.run("A"), core::Json(0));
  // Now 30 ms old, the entry's age equals its lifetime, and that already counts as expired.
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(cached.len(), 1u);  // expired, not swept yet
  EXPECT_EQ(cached.run("A"), core::Json(1));
}

TEST(CachedTool, FailuresPassThroughAndAreNotStored) {
  auto inner = std::make_shared<ScriptedTool>([](int call, const core::Json&) -> core::Json {
    if (call == 0) throw core::Error::provider("503 busy");
    return "ok";
  });
  CachedTool cached(inner, std::chrono::hours(1), 8);
  EXPECT_THROW(cached.run("A"), core::Error);
  EXPECT_EQ(cached.len(), 0u);
  EXPECT_EQ(cached.run("A"), core::Json("ok"));
  cached.clear();
  EXPECT_EQ(cached.len(), 0u);
}

// An expiry this far off does not fit the clock's range; if the sum wrapped round, the entry would
// look expired at once.
TEST(CachedTool, AnUnrepresentableExpiryNeverExpires) {
  auto inner = counting();
  CachedTool cached(inner, CachedTool::ttl_of_seconds(UINT64_MAX), 8);
  cached.run("A");
  EXPECT_EQ(cached.run("A"), core::Json(0));
}

}  // namespace
}  // namespace tarnwick::tools::wrappers
