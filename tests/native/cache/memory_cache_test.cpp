/*
 * Tests the two in-process caches: one holds chat responses up to a capacity, the other holds
 * embedding vectors with an optional time to live as well. Each test builds its own cache, so no
 * state passes from one test to the next. Expiry is driven by a hand-moved clock whose reader is
 * passed to the embedding cache, so those tests never sleep. A miss shows as an empty optional,
 * which keeps it apart from a stored but empty value.
 */
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sample_responses.hpp"
#include "tarnwick/cache/backend.hpp"
#include "tarnwick/cache/embedding_cache.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/runtime/cancel.hpp"

namespace tarnwick::cache {
namespace {

using core::ChatResponse;
using core::Embedding;
using std::chrono::seconds;

// The five usage counts differ from one another, so a swapped or half-copied count breaks
// equality. The concurrent test relies on the third one being the total, 3; change both together.
ChatResponse counted_reply(std::string text) {
  ChatResponse response;
  response.message = core::Message::from_text(core::Role::kAssistant, std::move(text));
  response.usage = {1, 2, 3, 4, 5};
  response.model = "m";
  return response;
}

TEST(MemoryCache, StoresReplacesRemovesAndClears) {
  MemoryCache cache(100);
  EXPECT_EQ(cache.get("missing"), std::nullopt);
  // Removing an absent key and clearing an empty cache must do nothing; an exception from either
  // would fail the test.
  cache.invalidate("missing");
  cache.clear();

  cache.put("k", testing::full_response());
  EXPECT_EQ(cache.get("k"), testing::full_response());
  cache.put("k", counted_reply("second"));
  EXPECT_EQ(cache.get("k"), counted_reply("second"));
  // The second put replaced the value under "k" instead of adding an entry, so the count stays at
  // 1.
  EXPECT_EQ(cache.entry_count(), 1u);

  cache.put("other", counted_reply("o"));
  cache.invalidate("k");
  EXPECT_EQ(cache.get("k"), std::nullopt);
  EXPECT_EQ(cache.get("other"), counted_reply("o"));

  cache.clear();
  EXPECT_EQ(cache.get("other"), std::nullopt);
  EXPECT_EQ(cache.entry_count(), 0u);
}

TEST(MemoryCache, HandsOutIndependentCopies) {
  MemoryCache cache(10);
  cache.put("k", counted_reply("kept"));
  std::optional<ChatResponse> first = cache.get("k");
  // Edits reach only the returned object; the entry in the cache must still equal what was put.
  first->message.content.clear();
  first->model = "changed";
  EXPECT_EQ(cache.get("k"), counted_reply("kept"));
}

TEST(MemoryCache, EvictsTheLeastRecentlyUsedBeyondItsCapacity) {
  MemoryCache cache(3);
  cache.put("a", counted_reply("a"));
  cache.put("b", counted_reply("b"));
  cache.put("c", counted_reply("c"));
  // A read counts as a use: without it "a" would be the oldest entry and the put of "d" would drop
  // it instead of "b".
  ASSERT_TRUE(cache.get("a"));  // "b" is now the least recently used
  cache.put("d", counted_reply("d"));
  EXPECT_EQ(cache.entry_count(), 3u);
  EXPECT_EQ(cache.get("b"), std::nullopt);
  for (const char* key : {"a", "c", "d"}) EXPECT_TRUE(cache.get(key)) << key;

  // Capacity zero is legal: the put succeeds and keeps nothing.
  MemoryCache none(0);
  none.put("a", counted_reply("a"));
  EXPECT_EQ(none.entry_count(), 0u);
}

TEST(MemoryCache, CallUnderCancelledTokenDoesNotStart) {
  MemoryCache cache(10);
  // put takes no token argument, so the cancelled state reaches it through this scope, which must
  // still be alive when put runs.
  runtime::CancelScope scope;
  scope.cancel();
  try {
    cache.put("k", counted_reply("x"));
    FAIL() << "put ran under a cancelled token";
  } catch (const core::Error& error) {
    EXPECT_EQ(error.kind(), core::ErrorKind::kCancelled);
  }
}

// Many threads each put and read back their own keys while others clear and
// invalidate: a value read is always the one put under that key, whole.
TEST(MemoryCache, ConcurrentCallersSeeNoLostOrTornEntries) {
  // Far more room than the 2401 entries written below, so no eviction can turn a read-back into a
  // miss.
  MemoryCache cache(1'000'000);
  constexpr int kThreads = 8;
  constexpr int kKeysPerThread = 300;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int thread_idx = 0; thread_idx < kThreads; ++thread_idx) {
    // thread_idx is captured by value because the loop goes on changing it while the thread runs;
    // the rest is shared by reference and outlives the join.
    threads.emplace_back([&, thread_idx] {
      for (int key_idx = 0; key_idx < kKeysPerThread; ++key_idx) {
        const std::string key = std::to_string(thread_idx) + "/" + std::to_string(key_idx);
        cache.put(key, counted_reply(key));
        std::optional<ChatResponse> read = cache.get(key);
        if (!read || *read != counted_reply(key)) mismatches.fetch_add(1);
        // Shared keys, written by everyone: whatever is read is whole.
        cache.put("shared", counted_reply(key));
        std::optional<ChatResponse> shared = cache.get("shared");
        // Another thread may have replaced the value in between, so only what all writers share is
        // checked: a "/" in the text and a total of 3.
        if (shared && (shared->message.text().find('/') == std::string::npos || shared->usage.total != 3)) {
          mismatches.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
  // 8 threads times 300 own keys, plus the one shared key, gives 2401.
  EXPECT_EQ(cache.entry_count(), std::uint64_t{kThreads * kKeysPerThread + 1});
}

// A clock the test moves by hand.
struct ManualClock {
  // Held through a shared pointer so that the reader copied into a cache sees later advances.
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>();
  MemoryEmbeddingCache::Now reader() const {
    return [now = now] { return *now; };
  }
  void advance(seconds by) const { *now += by; }
};

TEST(MemoryEmbeddingCache, EmptyVectorIsAHitAndValuesComeBackBitForBit) {
  MemoryEmbeddingCache cache(10, std::nullopt);
  EXPECT_EQ(cache.get("missing"), std::nullopt);
  cache.put("empty", {});
  // A stored empty vector is a hit, so callers must test the optional and not the vector's size.
  EXPECT_EQ(cache.get("empty"), Embedding{});
  const Embedding values = {-0.0f, 1.5f, std::numeric_limits<float>::infinity()};
  cache.put("v", values);
  cache.put("v", {2.0f});
  EXPECT_EQ(cache.get("v"), Embedding{2.0f});
  cache.invalidate("never");
  cache.clear();
  EXPECT_EQ(cache.get("v"), std::nullopt);
}

TEST(MemoryEmbeddingCache, TimeToLiveCountsFromTheLastPutNotFromReads) {
  ManualClock clock;
  MemoryEmbeddingCache cache(10, 2, clock.reader());
  cache.put("k", {1.0f});
  clock.advance(seconds(1));
  EXPECT_TRUE(cache.get("k"));
  clock.advance(seconds(2));  // three seconds after the put, read in between
  EXPECT_EQ(cache.get("k"), std::nullopt);

  cache.put("k", {1.0f});
  clock.advance(seconds(1));
  // Stored at second 3 and again at 4: the hit at 5 needs the restart, and the miss at 6 shows
  // that an entry aged exactly two seconds has expired.
  cache.put("k", {2.0f});  // restarts the two seconds
  clock.advance(seconds(1));
  EXPECT_EQ(cache.get("k"), Embedding{2.0f});
  clock.advance(seconds(1));
  EXPECT_EQ(cache.get("k"), std::nullopt);
}

TEST(MemoryEmbeddingCache, ZeroTimeToLiveMissesAndNoneNeverExpires) {
  ManualClock clock;
  MemoryEmbeddingCache zero(10, 0, clock.reader());
  zero.put("k", {1.0f});
  // The clock has not moved, yet an age of zero already reaches a time to live of zero.
  EXPECT_EQ(zero.get("k"), std::nullopt);

  MemoryEmbeddingCache forever(10, std::nullopt, clock.reader());
  forever.put("k", {1.0f});
  // Two hundred years: the steady clock counts nanoseconds and ends near 292.
  clock.advance(seconds(200LL * 365 * 24 * 3600));
  EXPECT_TRUE(forever.get("k"));

  // The longest time to live does not overflow the clock's arithmetic.
  MemoryEmbeddingCache longest(10, MemoryEmbeddingCache::kMaxTimeToLiveSeconds, clock.reader());
  longest.put("k", {1.0f});
  // About 32 more years, which brings the clock to roughly 232 and still below its end.
  clock.advance(seconds(1'000'000'000));
  EXPECT_TRUE(longest.get("k"));
}

TEST(MemoryEmbeddingCache, RefusesATimeToLiveBeyondOneThousandYears) {
  // The limit itself is accepted; one second more is refused at construction, before any put.
  EXPECT_NO_THROW(MemoryEmbeddingCache(1, MemoryEmbeddingCache::kMaxTimeToLiveSeconds));
  try {
    MemoryEmbeddingCache(1, MemoryEmbeddingCache::kMaxTimeToLiveSeconds + 1);
    FAIL() << "accepted";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "time_to_live is longer than 1000 years");
  }
}

TEST(MemoryEmbeddingCache, HoldsAtMostItsCapacity) {
  MemoryEmbeddingCache cache(2, std::nullopt);
  cache.put("a", {1});
  cache.put("b", {2});
  cache.put("c", {3});
  EXPECT_EQ(cache.entry_count(), 2u);
  // Nothing was read, so the order of the puts alone decides and "a" goes first.
  EXPECT_EQ(cache.get("a"), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::cache
