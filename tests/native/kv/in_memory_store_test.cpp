/*
 * Checks InMemoryStore, which keeps JSON items under a namespace path and a key, with an optional
 * time to live in milliseconds. Expired items stay in the map until some call meets them, so much
 * of the file pins down which calls still see them and which remove them. Items come back as
 * shared pointers to fixed versions, which lets a reader keep one while a writer replaces it. The
 * last two tests run searches against writers on other threads to check that this holds under
 * contention.
 */
#include "tarnwick/kv/in_memory_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::kv {
namespace {

using core::Json;

// Keeps the order of the results, so callers can check ranking as well as membership.
std::vector<std::string> keys_of(const std::vector<SharedItem>& items) {
  std::vector<std::string> keys;
  for (const SharedItem& item : items) keys.push_back(item->key());
  return keys;
}

TEST(InMemoryStore, ListsNamespacesInMapOrderUnderAPrefix) {
  InMemoryStore store;
  for (const Namespace& namespace_path : {Namespace{"users", "bob"}, Namespace{"users"}, Namespace{"users", "alice"},
                                          Namespace{"teams", "x"}, Namespace{"users", "alice"}}) {
    // The growing size gives each put its own key, k0 to k4. The repeated users/alice therefore
    // holds two items, yet must be listed once.
    store.put(namespace_path, "k" + std::to_string(store.size()), Json(1), std::nullopt);
  }
  EXPECT_EQ(store.list_namespaces(Namespace{"users"}, std::nullopt),
            (std::vector<Namespace>{{"users"}, {"users", "alice"}, {"users", "bob"}}));
  // The limit cuts the ordered list from the front, and the prefix itself counts as a match when
  // it holds items.
  EXPECT_EQ(store.list_namespaces(Namespace{"users"}, 2), (std::vector<Namespace>{{"users"}, {"users", "alice"}}));
  EXPECT_EQ(store.list_namespaces(Namespace{"users"}, 0), std::vector<Namespace>{});
  EXPECT_EQ(store.list_namespaces(Namespace{"users", "alice", "x"}, std::nullopt), std::vector<Namespace>{});
  EXPECT_EQ(store.list_namespaces(Namespace{}, std::nullopt).size(), 4u);
}

// The byte 0xC3 is 195 and sorts after z, which is 122. Compared as signed characters it would be
// negative and come first. A path also sorts before its own extensions, even when the added
// segment is empty.
TEST(InMemoryStore, OrdersSegmentsByUnsignedBytesShorterFirst) {
  InMemoryStore store;
  for (const Namespace& namespace_path : {Namespace{"\xc3\xa9"}, Namespace{"z"}, Namespace{"a", ""}, Namespace{"a"}}) {
    store.put(namespace_path, "k", Json(1), std::nullopt);
  }
  EXPECT_EQ(store.list_namespaces(Namespace{}, std::nullopt),
            (std::vector<Namespace>{{"a"}, {"a", ""}, {"z"}, {"\xc3\xa9"}}));
}

TEST(InMemoryStore, PutAgainKeepsCreationAndResetsExpiry) {
  auto clock = std::make_shared<core::ManualClock>();
  InMemoryStore store(clock);
  store.put(Namespace{"n"}, "k", Json(1), 0);
  // A time to live of 0 expires at the very moment of the put, so no clock step is needed.
  EXPECT_EQ(store.get(Namespace{"n"}, "k"), nullptr);  // already expired: removed
  EXPECT_EQ(store.size(), 0u);
  // No get may come between this put and the next one: it would remove the expired item, and the
  // creation time to be kept would go with it.
  store.put(Namespace{"n"}, "k", Json(1), 0);
  // The manual clock stands still until advanced, so this reading equals the creation time of the
  // item just put.
  const std::uint64_t first_created = store.now_ms();
  clock->advance(std::chrono::milliseconds(7));
  store.put(Namespace{"n"}, "k", Json(2), std::nullopt);  // replaces the expired item
  const SharedItem item = store.get(Namespace{"n"}, "k");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->created_at_ms(), first_created);
  EXPECT_EQ(item->updated_at_ms(), first_created + 7);
  EXPECT_FALSE(item->expires_at_ms().has_value());
  EXPECT_EQ(item->value(), Json(2));
}

TEST(InMemoryStore, ExpiryNearTheEndOfTimeSaturates) {
  InMemoryStore store;
  // A plain sum of now and the largest 64-bit value would wrap round to now - 1, and the item
  // would be expired at birth instead of lasting for ever.
  store.put(Namespace{"n"}, "k", Json(1), std::numeric_limits<std::uint64_t>::max());
  const SharedItem item = store.get(Namespace{"n"}, "k");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->expires_at_ms(), std::numeric_limits<std::uint64_t>::max());
}

TEST(InMemoryStore, RemoveSeesExpiredItemsAndPopDoesNot) {
  InMemoryStore store;
  store.put(Namespace{"n"}, "gone", Json(1), 0);
  // Listing does not check expiry, so a namespace whose only item has expired still appears.
  EXPECT_EQ(store.list_namespaces(Namespace{}, std::nullopt), std::vector<Namespace>{{"n"}});
  // Remove reports whether an entry was in the map, expired or not; the second call finds nothing.
  EXPECT_TRUE(store.remove(Namespace{"n"}, "gone"));
  EXPECT_FALSE(store.remove(Namespace{"n"}, "gone"));
  store.put(Namespace{"n"}, "gone", Json(1), 0);
  // Pop returns null for an expired item but still takes it out, as the size of 0 shows.
  EXPECT_EQ(store.pop(Namespace{"n"}, "gone"), nullptr);
  EXPECT_EQ(store.size(), 0u);
  store.put(Namespace{"n"}, "live", Json(1), std::nullopt);
  ASSERT_NE(store.pop(Namespace{"n"}, "live"), nullptr);
  EXPECT_EQ(store.pop(Namespace{"n"}, "live"), nullptr);
}

TEST(InMemoryStore, SearchFiltersSortsAndPages) {
  InMemoryStore store;
  store.put(Namespace{"users", "bob"}, "b", Json::parse(R"({"name":"Bob","tags":["x"]})"), std::nullopt);
  store.put(Namespace{"users"}, "a", Json::parse(R"({"name":"ΟΔΟΣ"})"), std::nullopt);
  store.put(Namespace{"users", "alice"}, "c", Json::parse(R"({"score":1.0})"), std::nullopt);
  store.put(Namespace{"teams"}, "t", Json::parse(R"({"name":"bob"})"), std::nullopt);
  store.put(Namespace{"users"}, "old", Json(1), 0);

  // Equal milliseconds keep map order; the items were put within a few.
  std::vector<SharedItem> all = store.search(Namespace{"users"}, StoreQuery{});
  ASSERT_EQ(all.size(), 3u);
  for (std::size_t item_idx = 1; item_idx < all.size(); ++item_idx) {
    EXPECT_GE(all[item_idx - 1]->updated_at_ms(), all[item_idx]->updated_at_ms());
  }
  // Five items were put; the search left out "old" and also purged it.
  EXPECT_EQ(store.size(), 4u);  // the expired item met by the search is gone

  StoreQuery by_text;
  // The text filter ignores case. The item "t" in teams also contains bob, but lies outside the
  // prefix.
  by_text.query_text = "BOB";
  EXPECT_EQ(keys_of(store.search(Namespace{"users"}, by_text)), std::vector<std::string>{"b"});
  // The filter runs over the JSON text of the value, keys and quotes included, so the quoted word
  // finds the three items that have a name field. Only their number is checked, since their order
  // depends on the clock.
  by_text.query_text = "\"name\"";
  EXPECT_EQ(keys_of(store.search(Namespace{}, by_text)).size(), 3u);
  by_text.query_text = "οδος\"";  // final sigma before the closing quote
  EXPECT_EQ(keys_of(store.search(Namespace{}, by_text)), std::vector<std::string>{"a"});
  // Works because the float 1.0 is written with its fraction; text of "1" would not match.
  by_text.query_text = "1.0";
  EXPECT_EQ(keys_of(store.search(Namespace{}, by_text)), std::vector<std::string>{"c"});

  StoreQuery by_match;
  by_match.matches = {{"/tags/0", Json("x")}};
  EXPECT_EQ(keys_of(store.search(Namespace{}, by_match)), std::vector<std::string>{"b"});
  // The stored score is the float 1.0, and a match keeps integers and floats apart, so the integer
  // 1 finds nothing.
  by_match.matches = {{"/score", Json(1)}};
  EXPECT_TRUE(store.search(Namespace{}, by_match).empty());
  by_match.matches = {{"/score", Json(1.0)}};
  EXPECT_EQ(keys_of(store.search(Namespace{}, by_match)), std::vector<std::string>{"c"});

  StoreQuery paged;
  paged.offset = 1;
  paged.limit = 1;
  EXPECT_EQ(store.search(Namespace{}, paged).size(), 1u);
  paged.limit = 0;
  EXPECT_TRUE(store.search(Namespace{}, paged).empty());
  // Offset plus limit would wrap to a small number here, so the page must be worked out without
  // trusting that sum; an offset past the end gives an empty page.
  paged.limit = std::numeric_limits<std::uint64_t>::max();
  paged.offset = std::numeric_limits<std::uint64_t>::max();
  EXPECT_TRUE(store.search(Namespace{}, paged).empty());
}

TEST(InMemoryStore, ResultsKeepTheVersionTheyReadWhileWritersGoOn) {
  InMemoryStore store;
  store.put(Namespace{"n"}, "k", Json(1), std::nullopt);
  // Holds on to version 1 across the second put. Replacing an item must install a new one rather
  // than change the shared one, or this pointer would suddenly read 2.
  const SharedItem before = store.get(Namespace{"n"}, "k");
  store.put(Namespace{"n"}, "k", Json(2), std::nullopt);
  EXPECT_EQ(before->value(), Json(1));
  EXPECT_EQ(store.get(Namespace{"n"}, "k")->value(), Json(2));
}

// Searches (with filters on the pool) and listings while writers put, pop,
// remove and expire items: nothing a writer keeps may go missing, and every
// result must be a whole item.
TEST(InMemoryStore, SearchesUnderConcurrentWriters) {
  InMemoryStore store;
  // The 2000 items spread over 7 namespaces and are not touched again, so readers can demand exact
  // counts of 2000 and 7 throughout.
  for (int item_idx = 0; item_idx < 2000; ++item_idx) {
    store.put(Namespace{"stable", std::to_string(item_idx % 7)}, "s" + std::to_string(item_idx),
              Json{{"name", "Stable " + std::to_string(item_idx)}}, std::nullopt);
  }
  std::atomic<bool> is_done{false};
  std::vector<std::thread> writers;
  for (int writer_idx = 0; writer_idx < 3; ++writer_idx) {
    // The index is captured by value because the loop variable changes and ends while the thread
    // runs; the store outlives the threads and is taken by reference.
    writers.emplace_back([&, writer_idx] {
      for (int round = 0; round < 400; ++round) {
        const std::string key = "w" + std::to_string(writer_idx) + "-" + std::to_string(round % 50);
        // Every third round puts an item that is already expired, so searches meet things to purge
        // while the writers reuse the same 50 keys each.
        store.put(Namespace{"churn"}, key, Json{{"name", "Churn"}, {"round", round}}, round % 3 == 0 ? 0 : 60000);
        if (round % 5 == 0) store.pop(Namespace{"churn"}, key);
        if (round % 7 == 0) store.remove(Namespace{"churn"}, key);
      }
    });
  }
  std::vector<std::thread> readers;
  for (int reader_idx = 0; reader_idx < 2; ++reader_idx) {
    readers.emplace_back([&] {
      StoreQuery query;
      query.query_text = "stable";
      while (!is_done.load()) {
        EXPECT_EQ(store.search(Namespace{"stable"}, query).size(), 2000u);
        StoreQuery churn;
        churn.matches = {{"/name", Json("Churn")}};
        // The number of churn items varies from moment to moment, so only their consistency is
        // checked: an item whose value matched must also carry the matching namespace.
        for (const SharedItem& item : store.search(Namespace{}, churn)) EXPECT_EQ(item->namespace_path()[0], "churn");
        EXPECT_EQ(store.list_namespaces(Namespace{"stable"}, std::nullopt).size(), 7u);
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  // Set only after the writers have joined, so a reader that is running keeps searching until the
  // last write; the readers must be joined before the store goes out of scope.
  is_done = true;
  for (std::thread& reader : readers) reader.join();
}

// A search's purge of the expired items it met must not remove an item put
// again since its read pass.
TEST(InMemoryStore, PurgeSparesItemsPutAgain) {
  InMemoryStore store;
  std::atomic<bool> is_done{false};
  std::atomic<int> lost{0};
  std::thread searcher([&] {
    while (!is_done.load()) store.search(Namespace{"n"}, StoreQuery{});
  });
  for (int round = 0; round < 2000; ++round) {
    const std::string key = "k" + std::to_string(round % 20);
    // Leaves an expired item for the searcher to notice, then at once puts a live one under the
    // same key. A purge that trusted its earlier look and removed by key alone would delete the
    // live one.
    store.put(Namespace{"n"}, key, Json(round), 0);
    store.put(Namespace{"n"}, key, Json(round), std::nullopt);
    const SharedItem item = store.get(Namespace{"n"}, key);
    // A missing item or an old value both count as lost. Only this thread writes, so after its own
    // put the value has to be that of the current round.
    if (item == nullptr || item->value() != Json(round)) ++lost;
  }
  is_done = true;
  searcher.join();
  EXPECT_EQ(lost.load(), 0);
}

}  // namespace
}  // namespace tarnwick::kv
