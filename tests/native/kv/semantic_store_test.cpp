/*
 * Checks SemanticStore, which embeds a text on put, stores vector, text and value as one JSON
 * wrapper in an ordinary Store, and on search ranks the wrappers by cosine similarity to the
 * embedded query. Fixture joins it to an in-memory table and a fake embedder, so tests can choose
 * the vectors and also write or read the table behind its back. Later tests compare the scores
 * with a plain calculation, check that snapshots kept between searches never go stale, and search
 * while another thread writes.
 */
#include "tarnwick/kv/semantic_store.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tarnwick/core/clock.hpp"
#include "tarnwick/core/embeddings.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/kv/in_memory_store.hpp"
#include "tarnwick/vectors/cosine.hpp"

namespace tarnwick::kv {
namespace {

using core::Json;

// Answers each text with the vector the test gave it, or (1, 0) by default.
class TableEmbeddings final : public core::Embeddings {
 public:
  // Replaces an earlier vector for the same text. Items already stored keep the vector they were
  // put with.
  void set(const std::string& text, core::Embedding vector) {
    std::lock_guard lock(mutex_);
    vectors_[text] = std::move(vector);
  }
  // Lets a test prove that a search did or did not reach the embedder.
  int calls() const { return calls_.load(); }
  std::string_view name() const override { return "table"; }
  // A fixed answer, even when a test sets longer vectors, as the one with 37 components does.
  std::size_t dimensions() const override { return 2; }

 private:
  // Counts before looking the text up, so unknown texts count too. The lock is needed because
  // stores embed from several threads in the concurrent test.
  core::Embedding do_embed_query(std::string_view text) override {
    ++calls_;
    std::lock_guard lock(mutex_);
    const auto found = vectors_.find(std::string(text));
    return found == vectors_.end() ? core::Embedding{1.0f, 0.0f} : found->second;
  }
  std::vector<core::Embedding> do_embed_documents(std::span<const std::string> texts) override {
    std::vector<core::Embedding> vectors;
    // Goes through the single-text path, so each text counts as one call. The lock is taken there
    // per text; holding it here as well would deadlock, since the mutex is not recursive.
    for (const std::string& text : texts) vectors.push_back(do_embed_query(text));
    return vectors;
  }
  mutable std::mutex mutex_;
  std::map<std::string, core::Embedding> vectors_;
  std::atomic<int> calls_{0};
};

// The order of the members matters: the store is built from the table and the embedder, which must
// already be initialized. The test keeps its own handles on both, so it can look beneath the
// store.
struct Fixture {
  std::shared_ptr<InMemoryStore> table = std::make_shared<InMemoryStore>();
  std::shared_ptr<TableEmbeddings> embedder = std::make_shared<TableEmbeddings>();
  SemanticStore store{table, embedder};
};

std::vector<std::string> keys_of(const std::vector<SemanticHit>& hits) {
  std::vector<std::string> keys;
  for (const SemanticHit& hit : hits) keys.push_back(hit.item->key());
  return keys;
}

TEST(SemanticStore, StoresTheWrapperAndUnwrapsIt) {
  Fixture fixture;
  // Both components are exact in binary, so the JSON text below can be compared literally.
  fixture.embedder->set("hello", {0.5f, 0.25f});
  fixture.store.put(Namespace{"users", "alice"}, "fact:1", "hello", Json{{"id", 1}}, std::nullopt);
  const SharedItem item = fixture.table->get(Namespace{"users", "alice"}, "fact:1");
  ASSERT_NE(item, nullptr);
  // Pins the stored format, which put and get have to agree on. The rank test writes the same
  // fields by hand.
  EXPECT_EQ(core::to_json_text(item->value()), R"({"_emb":[0.5,0.25],"_text":"hello","value":{"id":1}})");
  const std::optional<SemanticEntry> entry = fixture.store.get(Namespace{"users", "alice"}, "fact:1");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->text, "hello");
  EXPECT_EQ(*entry->value, (Json{{"id", 1}}));
}

TEST(SemanticStore, RefusesANonFiniteVectorAndStoresNothing) {
  Fixture fixture;
  // JSON has no way to write NaN, so such a vector could not be read back from the stored text.
  fixture.embedder->set("bad", {1.0f, std::numeric_limits<float>::quiet_NaN()});
  try {
    fixture.store.put(Namespace{"n"}, "k", "bad", Json(), std::nullopt);
    FAIL() << "expected an error";
  } catch (const core::Error& error) {
    EXPECT_STREQ(error.what(), "other: SemanticStore: embedder returned a non-finite component at index 1");
  }
  // The vector is checked before the table is touched, so a refused put leaves no half-written
  // item.
  EXPECT_EQ(fixture.table->size(), 0u);
}

TEST(SemanticStore, GetOfAPlainItemNamesItsAddress) {
  Fixture fixture;
  // Writes past the semantic store, so the item has no wrapper. The quote in the namespace and the
  // slash in the key test the message: the path is shown as a JSON array with escapes, the key as
  // it is.
  fixture.table->put(Namespace{"users", "a\"b"}, "k/1", Json{{"plain", true}}, std::nullopt);
  try {
    fixture.store.get(Namespace{"users", "a\"b"}, "k/1");
    FAIL() << "expected an error";
  } catch (const core::Error& error) {
    EXPECT_STREQ(error.what(), R"(other: SemanticStore: item at ["users", "a\"b"]/k/1 not in semantic shape)");
  }
}

TEST(SemanticStore, RanksByCosineWithTheStoresOrderAmongEquals) {
  Fixture fixture;
  // Gives each item a namespace of its own below "n" and writes the wrapper by hand, which allows
  // shapes that put would not produce.
  const auto put_raw = [&](const std::string& key, const char* value) {
    fixture.table->put(Namespace{"n", key}, key, Json::parse(value), std::nullopt);
  };
  put_raw("zero", R"({"_emb":[0,0],"_text":"z"})");
  put_raw("empty", R"({"_emb":[],"value":3})");
  put_raw("negative", R"({"_emb":[-1,0],"_text":"neg"})");
  // Only the components shared with the query count. Against (1, 0) the 99 is ignored and the
  // score is 2 / (2 * 1) = 1.
  put_raw("longer", R"({"_emb":[2,0,99],"_text":"long"})");
  put_raw("ints", R"({"_emb":[3,4],"_text":"ints"})");
  put_raw("plain", R"({"value":1})");
  put_raw("nulls", R"({"_emb":[null,1],"_text":"skipped"})");
  // A JSON number can hold 1e300 but a float cannot, so the component is not finite as a float and
  // the item must not be ranked.
  put_raw("huge", R"({"_emb":[1e300,1],"_text":"dropped"})");
  const std::vector<SemanticHit> hits = fixture.store.search(Namespace{"n"}, "q", 100);
  // Ties (the zero vectors) come in map order: all were put within a few milliseconds,
  // so compare the order against the store's own.
  std::vector<std::string> expected_zero_order;
  // The plain search sorts by update time first, so a millisecond passing between the puts could
  // swap the two. Asking the table itself keeps the test independent of that.
  for (const SharedItem& item : fixture.table->search(Namespace{"n"}, StoreQuery{})) {
    if (item->key() == "zero" || item->key() == "empty") expected_zero_order.push_back(item->key());
  }
  const std::vector<std::string> keys = keys_of(hits);
  // Of the eight items, three do not appear: plain has no vector, nulls has a component that is
  // not a number, and huge does not fit a float. Search leaves them out, where get would throw for
  // an item of the wrong shape.
  ASSERT_EQ(keys.size(), 5u);
  EXPECT_EQ(keys[0], "longer");
  EXPECT_EQ(keys[1], "ints");
  // A vector of length zero would divide by zero. Both such items instead rank as equals between
  // 0.6 and -1, in the table's order.
  EXPECT_EQ((std::vector<std::string>{keys[2], keys[3]}), expected_zero_order);
  EXPECT_EQ(keys[4], "negative");
  EXPECT_EQ(hits[0].score, 1.0f);
  // Written with two separate roots, as the comparison is exact and another way of rounding could
  // differ in the last bit. The value is 3 / 5 = 0.6.
  EXPECT_EQ(hits[1].score, 3.0f / (std::sqrt(25.0f) * std::sqrt(1.0f)));
  EXPECT_EQ(hits[4].score, -1.0f);
  const auto empty = std::find(keys.begin(), keys.end(), "empty") - keys.begin();
  // A wrapper without a text field is still a hit, with empty text.
  EXPECT_EQ(hits[static_cast<std::size_t>(empty)].text, "");
  EXPECT_EQ(hits[static_cast<std::size_t>(empty)].value(), Json(3));
  EXPECT_EQ(keys_of(fixture.store.search(Namespace{"n"}, "q", 2)), (std::vector<std::string>{"longer", "ints"}));
}

TEST(SemanticStore, ZeroKCallsNothing) {
  Fixture fixture;
  EXPECT_TRUE(fixture.store.search(Namespace{}, "q", 0).empty());
  EXPECT_EQ(fixture.embedder->calls(), 0);
  // The largest possible k must not be used as a size to reserve. With nothing stored under the
  // prefix the result is empty, though the query has been embedded once.
  EXPECT_TRUE(fixture.store.search(Namespace{"none"}, "q", std::numeric_limits<std::uint64_t>::max()).empty());
  EXPECT_EQ(fixture.embedder->calls(), 1);
}

// The pass over many items on the pool matches a plain loop bit for bit.
TEST(SemanticStore, ParallelScoresMatchTheSequentialDefinition) {
  Fixture fixture;
  constexpr std::size_t kDimensions = 37;
  core::Embedding query(kDimensions);
  for (std::size_t component = 0; component < kDimensions; ++component) query[component] = std::sin(float(component) + 0.5f);
  fixture.embedder->set("q", query);
  std::map<std::string, float> expected;
  for (int item_idx = 0; item_idx < 3000; ++item_idx) {
    // Every eleventh item has 34 components instead of 37, so vectors shorter than the query are
    // mixed in among the full ones.
    const std::size_t length = item_idx % 11 == 0 ? kDimensions - 3 : kDimensions;
    core::Embedding vector(length);
    for (std::size_t component = 0; component < length; ++component) {
      vector[component] = std::cos(float(item_idx * 31 + component) * 0.37f);
    }
    Json components = Json::array();
    // Widening a float to double loses nothing, so reading the number back as a float gives the
    // same value and exact comparison is fair.
    for (const float value : vector) components.push_back(static_cast<double>(value));
    const std::string key = "k" + std::to_string(item_idx);
    fixture.table->put(Namespace{"n"}, key, Json{{"_emb", components}, {"_text", key}}, std::nullopt);
    const vectors::CosineTerms terms = vectors::cosine_terms(query, vector);
    // Takes the two roots separately and multiplies them, like the expected value in the rank
    // test. A single root of the product could round differently and break the exact comparison.
    expected[key] = terms.dot / (std::sqrt(terms.squares_b) * std::sqrt(terms.squares_a));
  }
  // The first searches score straight from the items, the later ones from their layout.
  std::vector<std::string> first_order;
  for (int search = 0; search < 6; ++search) {
    // 5000 is more than the 3000 items, so nothing is cut off and every score can be checked.
    const std::vector<SemanticHit> hits = fixture.store.search(Namespace{"n"}, "q", 5000);
    ASSERT_EQ(hits.size(), 3000u);
    std::vector<std::string> order;
    for (std::size_t hit_idx = 0; hit_idx < hits.size(); ++hit_idx) {
      EXPECT_EQ(hits[hit_idx].score, expected[hits[hit_idx].item->key()]) << hits[hit_idx].item->key();
      if (hit_idx > 0) {
        EXPECT_GE(hits[hit_idx - 1].score, hits[hit_idx].score);
      }
      order.push_back(hits[hit_idx].item->key());
    }
    if (search == 0) first_order = order;
    // The order has to stay the same whichever way the scores were computed, also among items with
    // equal scores.
    EXPECT_EQ(order, first_order);
  }
}

// A store that cannot count its changes: every search walks it afresh.
class UncountedStore final : public Store {
 public:
  explicit UncountedStore(std::shared_ptr<InMemoryStore> inner) : inner_(std::move(inner)) {}
  void put(NamespaceView namespace_path, std::string_view key, Json value, std::optional<std::uint64_t> ttl_ms) override {
    inner_->put(namespace_path, key, std::move(value), ttl_ms);
  }
  SharedItem get(NamespaceView namespace_path, std::string_view key) override { return inner_->get(namespace_path, key); }
  bool remove(NamespaceView namespace_path, std::string_view key) override { return inner_->remove(namespace_path, key); }
  std::vector<SharedItem> search(NamespaceView prefix, const StoreQuery& query) override {
    // Counts the walks that reach the inner store, which is how the test tells a fresh walk from a
    // reused snapshot. It is atomic so that searches from several threads would not disturb the
    // count.
    ++searches;
    return inner_->search(prefix, query);
  }
  std::vector<Namespace> list_namespaces(NamespaceView prefix, std::optional<std::uint64_t> limit) override {
    return inner_->list_namespaces(prefix, limit);
  }
  std::uint64_t now_ms() const noexcept override { return inner_->now_ms(); }
  std::atomic<int> searches{0};

 private:
  std::shared_ptr<InMemoryStore> inner_;
};

// Searches reuse the last snapshot only while it still tells the truth:
// every put, removal, expiry and other prefix shows in the next search.
TEST(SemanticStore, KeptSnapshotsFollowEveryChange) {
  auto clock = std::make_shared<core::ManualClock>();
  // Both semantic stores share this table, one directly and one through the wrapper, so a change
  // made through either must show in the other.
  auto table = std::make_shared<InMemoryStore>(clock);
  auto embedder = std::make_shared<TableEmbeddings>();
  SemanticStore counted(table, embedder);
  auto uncounted_store = std::make_shared<UncountedStore>(table);
  SemanticStore uncounted(uncounted_store, embedder);
  // Sorts the keys because most vectors here are the default (1, 0) and tie; their order would
  // then follow the update times, which are not the point.
  const auto keys = [](const SemanticStore& store, const Namespace& prefix) {
    std::vector<std::string> found = keys_of(store.search(prefix, "q", 100));
    std::sort(found.begin(), found.end());
    return found;
  };
  counted.put(Namespace{"n"}, "a", "a", Json(), std::nullopt);
  EXPECT_EQ(keys(counted, Namespace{"n"}), std::vector<std::string>{"a"});
  uncounted.put(Namespace{"n"}, "b", "b", Json(), std::nullopt);  // the same table
  EXPECT_EQ(keys(counted, Namespace{"n"}), (std::vector<std::string>{"a", "b"}));
  // Removes the item directly from the table, without the semantic store taking part, so the
  // snapshot cannot rely on being told.
  table->remove(Namespace{"n"}, "a");
  EXPECT_EQ(keys(counted, Namespace{"n"}), std::vector<std::string>{"b"});
  counted.put(Namespace{"m"}, "c", "c", Json(), std::nullopt);
  EXPECT_EQ(keys(counted, Namespace{"m"}), std::vector<std::string>{"c"});
  // Returning to "n" after a search under "m" must not give back the items of the other prefix.
  EXPECT_EQ(keys(counted, Namespace{"n"}), std::vector<std::string>{"b"});
  counted.put(Namespace{"n"}, "brief", "brief", Json(), 30);
  EXPECT_EQ(keys(counted, Namespace{"n"}), (std::vector<std::string>{"b", "brief"}));
  // Nothing is written between here and the next two searches, so a count of changes alone would
  // not reveal the expiry. With a time to live of 30 the item is visible at 29 and gone at exactly
  // 30; the snapshot has to know when its first item runs out.
  clock->advance(std::chrono::milliseconds(29));
  EXPECT_EQ(keys(counted, Namespace{"n"}), (std::vector<std::string>{"b", "brief"}));
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(keys(counted, Namespace{"n"}), std::vector<std::string>{"b"});
  EXPECT_EQ(table->size(), 2u);  // the expired item was purged by the walk
  // A replaced vector is scored anew.
  embedder->set("b2", {-1.0f, 0.0f});
  counted.put(Namespace{"n"}, "b", "b2", Json(), std::nullopt);
  // Only "b" is left under "n", so the top hit shows whether the new vector (-1, 0) was used. The
  // old one would score 1.
  EXPECT_EQ(counted.search(Namespace{"n"}, "q", 1)[0].score, -1.0f);

  // Taken as a baseline, so the check counts just the two searches that follow. Nothing changes
  // between them, and still both must walk the store.
  const int before = uncounted_store->searches.load();
  keys(uncounted, Namespace{"n"});
  keys(uncounted, Namespace{"n"});
  EXPECT_EQ(uncounted_store->searches.load(), before + 2);
}

TEST(SemanticStore, SearchesUnderConcurrentWriters) {
  Fixture fixture;
  for (int item_idx = 0; item_idx < 1500; ++item_idx) {
    fixture.store.put(Namespace{"stable"}, "s" + std::to_string(item_idx), "stable", Json(item_idx), std::nullopt);
  }
  std::atomic<bool> is_done{false};
  std::thread writer([&] {
    for (int round = 0; round < 300; ++round) {
      const std::string key = "c" + std::to_string(round % 30);
      // Every second put is expired on arrival, so the reader's searches over all namespaces keep
      // meeting items to purge while the keys are being reused.
      fixture.store.put(Namespace{"churn"}, key, "churn", Json(round), round % 2 == 0 ? 0 : 60000);
      if (round % 3 == 0) fixture.store.remove(Namespace{"churn"}, key);
    }
  });
  std::thread reader([&] {
    while (!is_done.load()) {
      // At most 1530 items exist at a time, 1500 stable and 30 churning, so a k of 10000 never
      // cuts the result and the count must be exact.
      EXPECT_EQ(fixture.store.search(Namespace{"stable"}, "q", 10000).size(), 1500u);
      // Each text stored here is "stable" or "churn", so an empty one would mean that a hit was
      // read from an incomplete item.
      for (const SemanticHit& hit : fixture.store.search(Namespace{}, "q", 10000)) EXPECT_FALSE(hit.text.empty());
    }
  });
  writer.join();
  is_done = true;
  reader.join();
}

}  // namespace
}  // namespace tarnwick::kv
