#include "tarnwick/stores/hnsw/hnsw_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/recorded_events.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/trace/trace.hpp"

namespace tarnwick::stores::hnsw {
namespace {

core::Document named(std::string id) {
  core::Document document;
  document.content = id;
  document.id = std::move(id);
  return document;
}

class HnswStoreEvents : public ::testing::Test {
 protected:
  void SetUp() override { trace::TEST_replace_subscriber(events_); }
  void TearDown() override { trace::TEST_replace_subscriber(nullptr); }
  std::vector<std::string> rebuilds() {
    std::vector<std::string> found;
    for (const std::string& line : events_->lines()) {
      if (line.find("hnsw index rebuilt") != std::string::npos) found.push_back(line);
    }
    return found;
  }
  std::shared_ptr<testing::RecordedEvents> events_ = std::make_shared<testing::RecordedEvents>();
};

TEST_F(HnswStoreEvents, BuildsOnceAndInsertsLaterAddsWithoutRebuilding) {
  HnswVectorStore store;
  const std::vector<float> query = {1, 0};
  EXPECT_TRUE(store.similarity_search(query, 4).empty());
  EXPECT_TRUE(rebuilds().empty());
  EXPECT_EQ(store.add({core::Document{}, core::Document{}, core::Document{}}, {{1, 0}, {0, 1}, {1, 1}}),
            (std::vector<std::string>{"h0", "h1", "h2"}));
  store.similarity_search(query, 4);
  EXPECT_EQ(rebuilds(), std::vector<std::string>{"DEBUG tarnwick_stores_hnsw hnsw index rebuilt n=3"});
  store.similarity_search(query, 4);
  // The only document in its direction: found once it is in the graph.
  store.add({named("x")}, {{1, -1}});
  EXPECT_EQ(store.similarity_search(std::vector<float>{1, -1}, 1)[0].id, "x");
  EXPECT_EQ(rebuilds().size(), 1u);
  // Deleting everything drops the graph without an event.
  const std::vector<std::string> all = {"h0", "h1", "h2", "x"};
  store.remove(all);
  EXPECT_TRUE(store.similarity_search(query, 4).empty());
  EXPECT_EQ(rebuilds().size(), 1u);
}

TEST_F(HnswStoreEvents, RebuildsOnceDeletesReachAFifthOrAVectorIsWider) {
  HnswVectorStore store;
  std::vector<core::Document> documents;
  std::vector<core::Embedding> vectors;
  for (int index = 0; index < 10; ++index) {
    documents.push_back(named(std::to_string(index)));
    vectors.push_back({1.0f, static_cast<float>(index)});
  }
  store.add(documents, vectors);
  const std::vector<float> query = {1, 0};
  store.similarity_search(query, 3);
  const std::vector<std::string> one = {"0"};
  store.remove(one);
  EXPECT_EQ(store.similarity_search(query, 3)[0].id, "1");
  EXPECT_EQ(rebuilds().size(), 1u);
  const std::vector<std::string> another = {"1"};
  store.remove(another);
  EXPECT_EQ(store.similarity_search(query, 3)[0].id, "2");
  EXPECT_EQ(rebuilds().size(), 2u);
  store.add({named("wide")}, {{1, 0, 0}});
  EXPECT_EQ(store.similarity_search(query, 1)[0].id, "wide");
  EXPECT_EQ(rebuilds().back(), "DEBUG tarnwick_stores_hnsw hnsw index rebuilt n=9");
}

TEST(HnswVectorStore, AnEmptyVectorIsAPointAtDistanceOneFromEverything) {
  // An empty vector's data may be null: the graph's copy of it must copy
  // nothing rather than copy from there (undefined, caught by UBSan).
  HnswVectorStore store;
  store.add({named("empty"), named("one")}, {{}, {1.0f}});
  const std::vector<float> query = {1.0f};
  const std::vector<core::Document> hits = store.similarity_search(query, 2);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(*hits[0].id, "one");
  EXPECT_EQ(*hits[0].score, 1.0f);
  EXPECT_EQ(*hits[1].id, "empty");
  EXPECT_EQ(*hits[1].score, 0.0f);
}

TEST(HnswPointDistance, PrefixesAndZeros) {
  const std::vector<float> x = {1, 0};
  const std::vector<float> y = {0, 1};
  const std::vector<float> zero = {0, 0};
  const std::vector<float> wide = {1, 0, 5};
  EXPECT_EQ(hnsw_point_distance(x, x), 0.0f);
  EXPECT_EQ(hnsw_point_distance(x, y), 1.0f);
  EXPECT_EQ(hnsw_point_distance(x, zero), 1.0f);
  EXPECT_EQ(hnsw_point_distance(wide, x), 0.0f);
  EXPECT_EQ(hnsw_point_distance({}, x), 1.0f);
}

TEST(HnswVectorStore, ScoresAreTheInOrderDistancesForHitsOfEveryLength) {
  // Hits are rescored several at a time, in runs that share the length
  // compared: every score must still be the one-at-a-time distance's bits.
  HnswVectorStore store(64, 64);
  std::mt19937 random(7);
  std::normal_distribution<float> gauss;
  std::vector<std::vector<float>> vectors;
  std::vector<core::Document> documents;
  for (int index = 0; index < 30; ++index) {
    const std::size_t length = index % 7 == 0 ? 3 : (index % 5 == 0 ? 40 : 37);
    std::vector<float> vector(length);
    for (float& value : vector) value = gauss(random);
    vectors.push_back(vector);
    documents.push_back(named(std::to_string(index)));
  }
  store.add(documents, vectors);
  std::vector<float> query(37);
  for (float& value : query) value = gauss(random);
  const std::vector<core::Document> hits = store.similarity_search(query, 30);
  ASSERT_EQ(hits.size(), 30u);
  for (const core::Document& hit : hits) {
    EXPECT_EQ(*hit.score, 1.0f - hnsw_point_distance(query, vectors[std::stoul(*hit.id)])) << *hit.id;
  }
}

TEST(HnswVectorStore, FilteredSearchesReturnTheAdmittedNearest) {
  // A filter admitting half the documents is applied inside the walk; one
  // admitting a few is answered by scoring those exactly. Either way every
  // hit is admitted and nearly every true neighbour among them is found.
  HnswVectorStore store(16, 64);
  std::mt19937 random(11);
  std::normal_distribution<float> gauss;
#if defined(__SANITIZE_THREAD__)
  // A single-threaded check: a smaller index keeps it from taking the
  // ThreadSanitizer stage's longest forty seconds.
  constexpr int kCount = 1000;
#else
  constexpr int kCount = 4000;
#endif
  std::vector<std::vector<float>> vectors;
  std::vector<core::Document> documents;
  for (int index = 0; index < kCount; ++index) {
    std::vector<float> vector(8);
    for (float& value : vector) value = gauss(random);
    vectors.push_back(vector);
    documents.push_back(named(std::to_string(index))
                            .with_metadata("half", core::Json(index % 2))
                            .with_metadata("hundredth", core::Json(index % 100)));
  }
  store.add(documents, vectors);
  struct Case {
    const char* key;
    int modulus;
    double least_recall;
  };
  for (const Case& filtered : {Case{"half", 2, 0.9}, Case{"hundredth", 100, 1.0}}) {
    SCOPED_TRACE(filtered.key);
    const retrieval::MetadataFilter filter = {{filtered.key, core::Json(1)}};
    constexpr std::size_t kTop = 5;
    std::size_t true_hits = 0;
    constexpr int kQueries = 20;
    for (int query_idx = 0; query_idx < kQueries; ++query_idx) {
      std::vector<float> query(8);
      for (float& value : query) value = gauss(random);
      std::vector<std::pair<float, int>> exact;
      for (int index = 1; index < kCount; index += filtered.modulus) {
        exact.emplace_back(hnsw_point_distance(query, vectors[index]), index);
      }
      std::sort(exact.begin(), exact.end());
      const std::vector<core::Document> hits = store.similarity_search(query, kTop, &filter);
      ASSERT_EQ(hits.size(), kTop);
      for (const core::Document& hit : hits) {
        const int index = std::stoi(*hit.id);
        EXPECT_EQ(index % filtered.modulus, 1) << index;
        const auto rank = std::find_if(exact.begin(), exact.begin() + kTop,
                                       [&](const std::pair<float, int>& entry) { return entry.second == index; });
        true_hits += rank != exact.begin() + kTop ? 1 : 0;
      }
    }
    EXPECT_GE(static_cast<double>(true_hits) / (kTop * kQueries), filtered.least_recall);
  }
}

TEST(HnswVectorStore, ConcurrentWritersAndSearchers) {
  auto store = std::make_shared<HnswVectorStore>(16, 32);
  std::vector<std::thread> threads;
  for (int worker = 0; worker < 3; ++worker) {
    threads.emplace_back([store, worker] {
      std::mt19937 random(worker);
      std::normal_distribution<float> gauss;
      for (int step = 0; step < 60; ++step) {
        const std::string id = std::to_string(worker) + "-" + std::to_string(step);
        store->add({named(id)}, {{gauss(random), gauss(random), gauss(random)}});
        if (step % 5 == 0) {
          const std::vector<std::string> gone = {id};
          store->remove(gone);
        }
      }
    });
    threads.emplace_back([store] {
      const std::vector<float> query = {1, 1, 1};
      for (int step = 0; step < 60; ++step) {
        for (const core::Document& hit : store->similarity_search(query, 5)) {
          EXPECT_EQ(hit.id, hit.content);
          EXPECT_FALSE(std::isnan(*hit.score));
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(store->len(), 3u * 48u);
  EXPECT_EQ(store->similarity_search(std::vector<float>{1, 1, 1}, 1000).size(), 3u * 48u);
}

// A batch is inserted in place while searches go on: a search sees each
// document once (the walk's half-linked points are scored exactly instead),
// always gets k hits, and finds the batch's documents once the add returned.
TEST(HnswVectorStore, SearchesDuringABatchInsertSeeEachDocumentOnce) {
#if defined(__SANITIZE_ADDRESS__)
  // hnswlib's insert reads the word after a full upper-layer list, which
  // lies inside glibc's block for it but outside what AddressSanitizer lets.
  GTEST_SKIP() << "hnswlib reads one word past a full upper-layer list";
#endif
  constexpr int kWidth = 8;
  constexpr std::size_t kK = 10;
  std::mt19937 random(5);
  std::normal_distribution<float> gauss;
  const auto batch_of = [&](const std::string& prefix, int count) {
    std::pair<std::vector<core::Document>, std::vector<core::Embedding>> batch;
    for (int index = 0; index < count; ++index) {
      batch.first.push_back(named(prefix + std::to_string(index)));
      core::Embedding vector(kWidth);
      for (float& component : vector) component = gauss(random);
      batch.second.push_back(std::move(vector));
    }
    return batch;
  };
  auto store = std::make_shared<HnswVectorStore>(32, 64);
  auto [first_documents, first_vectors] = batch_of("a", 2000);
  store->add(first_documents, first_vectors);
  const std::vector<float> query(kWidth, 0.5f);
  store->similarity_search(query, kK);  // builds the graph
  auto [documents, vectors] = batch_of("b", 1500);
  const core::Embedding last = vectors.back();
  std::atomic<bool> added{false};
  std::thread searcher([&] {
    do {
      const std::vector<core::Document> hits = store->similarity_search(query, kK);
      ASSERT_EQ(hits.size(), kK);
      std::vector<std::string> ids;
      for (const core::Document& hit : hits) ids.push_back(*hit.id);
      std::sort(ids.begin(), ids.end());
      EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
    } while (!added.load());
  });
  store->add(documents, vectors);
  added.store(true);
  searcher.join();
  EXPECT_EQ(store->similarity_search(last, 1)[0].id, "b1499");
}

// An inserting thread that loses its processor while it rewrites links
// holds their locks for a time slice: a search beside it walks past them
// instead of waiting, and still answers its k nearest. (Few points: the
// thread sanitizer follows at most 64 locks held by one thread.)
TEST(HnswVectorStore, ASearchBesideAnInsertNeverWaitsForTheGraphsLocks) {
  constexpr int kWidth = 8;
  constexpr std::size_t kK = 5;
  std::mt19937 random(9);
  std::normal_distribution<float> gauss;
  std::vector<core::Document> documents;
  std::vector<core::Embedding> vectors;
  for (int index = 0; index < 48; ++index) {
    documents.push_back(named(std::to_string(index)));
    core::Embedding vector(kWidth);
    for (float& component : vector) component = gauss(random);
    vectors.push_back(std::move(vector));
  }
  HnswVectorStore store(16, 32);
  store.add(documents, vectors);
  const std::vector<float> query(kWidth, 0.25f);
  store.similarity_search(query, kK);  // builds the graph
  std::vector<std::pair<float, std::string>> exact;
  for (std::size_t index = 0; index < vectors.size(); ++index) {
    exact.emplace_back(hnsw_point_distance(query, vectors[index]), std::to_string(index));
  }
  std::sort(exact.begin(), exact.end());
  const auto held = store.TEST_hold_graph_locks();
  std::vector<core::Document> hits;
  std::thread searcher([&] { hits = store.similarity_search(query, kK); });
  searcher.join();
  ASSERT_EQ(hits.size(), kK);
  for (std::size_t rank = 0; rank < kK; ++rank) EXPECT_EQ(hits[rank].id, exact[rank].second) << rank;
}

}  // namespace
}  // namespace tarnwick::stores::hnsw

namespace tarnwick::stores::hnsw {
namespace {

std::vector<std::vector<float>> random_rows(std::size_t count, std::uint32_t seed, std::size_t width = 6) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> component(-1.0f, 1.0f);
  std::vector<std::vector<float>> rows(count, std::vector<float>(width));
  for (auto& row : rows) {
    for (float& value : row) value = component(generator);
  }
  return rows;
}

TEST_F(HnswStoreEvents, ARestoredStoreWalksTheSavedGraphWithoutARebuild) {
  HnswVectorStore original(8, 16);
  original.add(std::vector<core::Document>(200), random_rows(200, 1));
  original.similarity_search(random_rows(1, 2)[0], 3);
  original.add(std::vector<core::Document>(5), random_rows(5, 3));  // inserted in place
  const std::vector<std::string> gone = {"h4", "h150"};
  original.remove(gone);
  const std::size_t rebuilds_before = rebuilds().size();

  HnswVectorStore restored(8, 16);
  restored.restore(original.save());
  for (const std::vector<float>& query : random_rows(50, 4)) {
    EXPECT_EQ(restored.similarity_search(query, 7), original.similarity_search(query, 7));
  }
  EXPECT_EQ(rebuilds().size(), rebuilds_before);
  EXPECT_EQ(restored.len(), original.len());
  // The ids it generates go on from the same count.
  EXPECT_EQ(restored.add({core::Document{}}, {random_rows(1, 5)[0]}), original.add({core::Document{}}, {random_rows(1, 5)[0]}));
}

TEST(HnswStoreBuild, EveryPointOfABulkBuildIsFoundByItsOwnVector) {
  // Built on every data-parallel thread at once: a point whose links another
  // insert's write lost, or that was linked to before its own links were
  // written, is missed by the search for its own vector.
  constexpr std::size_t kWidth = 24;
  HnswVectorStore store(32, 64);
  const std::vector<std::vector<float>> rows = random_rows(4000, 21, kWidth);
  store.add(std::vector<core::Document>(rows.size()), rows);
  std::vector<std::size_t> missed;
  for (std::size_t row = 0; row < rows.size(); ++row) {
    const std::vector<core::Document> hits = store.similarity_search(rows[row], 1);
    if (hits.empty() || *hits[0].id != "h" + std::to_string(row)) missed.push_back(row);
  }
  EXPECT_EQ(missed, std::vector<std::size_t>{});
  // The graph is hnswlib's index as its own inserts leave it: it saves and
  // restores whole, and takes an insert in place afterwards.
  HnswVectorStore restored(32, 64);
  restored.restore(store.save());
  for (const std::vector<float>& query : random_rows(20, 22, kWidth)) {
    EXPECT_EQ(restored.similarity_search(query, 5), store.similarity_search(query, 5));
  }
  const std::vector<float> late = random_rows(1, 23, kWidth)[0];
  store.add({named("late")}, {late});
  EXPECT_EQ(store.similarity_search(late, 1)[0].id, "late");
}

TEST(HnswStoreSaved, RestoresOnlyIntoAnEmptyStore) {
  HnswVectorStore original;
  original.add({named("a")}, {{1, 0}});
  HnswVectorStore holding;
  holding.add({named("b")}, {{0, 1}});
  try {
    holding.restore(original.save());
    FAIL() << "restored into a store that holds documents";
  } catch (const core::Error& error) {
    EXPECT_EQ(error.display_text(), "invalid input: saved store does not fit: the store is not empty");
  }
}

}  // namespace
}  // namespace tarnwick::stores::hnsw

namespace tarnwick::stores::hnsw {
namespace {

TEST(HnswStoreSaved, RefusesAGraphCutShort) {
  HnswVectorStore original;
  original.add({named("a"), named("b"), named("c")}, {{1, 0}, {0, 1}, {1, 1}});
  original.similarity_search(std::vector<float>{1, 0}, 1);
  HnswVectorStore::Saved saved = original.save();
  saved.graph.resize(saved.graph.size() - 3);
  HnswVectorStore restored;
  try {
    restored.restore(std::move(saved));
    FAIL() << "restored a graph cut short";
  } catch (const core::Error& error) {
    EXPECT_EQ(error.display_text(), "invalid input: saved graph does not read: it ends early");
  }
  EXPECT_EQ(restored.len(), 0u);
}

}  // namespace
}  // namespace tarnwick::stores::hnsw
