/*
 * Checks reciprocal-rank fusion, first as the plain function rrf_fuse and then through the
 * retrievers and rerankers built on it. The function tests work out each expected score by hand or
 * with a simple map: a document at zero-based position p in a list of weight w adds w / (p + 1 +
 * 60), summed over every place its key appears. Scores are compared exactly, so the expected sums
 * repeat the same single-precision steps in the same order. The retriever tests use a child that
 * records each k it is asked for, which shows how many documents the fusion requests and that a
 * failing child does not keep the others from running.
 */
#include "tarnwick/retrieval/fusion.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tarnwick/core/error.hpp"

namespace tarnwick::retrieval {
namespace {

core::Document with_id(std::string id, std::string content = "c") {
  core::Document document;
  document.content = std::move(content);
  document.id = std::move(id);
  return document;
}

core::Document without_id(std::string content) {
  core::Document document;
  document.content = std::move(content);
  return document;
}

// Names each document by the key it is fused under: its id, or its content when it has none. The
// prefix keeps a content "x" apart from an id "x".
std::vector<std::string> keys_of(const std::vector<core::Document>& documents) {
  std::vector<std::string> keys;
  for (const auto& document : documents) keys.push_back(document.id.value_or("content:" + document.content));
  return keys;
}

TEST(RrfFuse, SumsSharesInSinglePrecision) {
  const std::vector<core::Document> first = {with_id("a"), with_id("b")};
  const std::vector<core::Document> second = {with_id("c"), with_id("d"), with_id("a")};
  const std::vector<WeightedList> lists = {{first, 1.0f}, {second, 1.0f}};
  // a collects 1/61 from the first list and 1/63 from the second, about 0.032, and so passes c,
  // whose single share is 1/61.
  const std::vector<core::Document> fused = rrf_fuse(lists, 60.0f, 10);
  EXPECT_EQ(keys_of(fused), (std::vector<std::string>{"a", "c", "b", "d"}));
  // Written out in float steps, in the order the lists are given, because the comparison below
  // allows no rounding difference.
  const float expected = 1.0f / ((0.0f + 1.0f) + 60.0f) + 1.0f / ((2.0f + 1.0f) + 60.0f);
  EXPECT_EQ(*fused[0].score, expected);
  // c stands first in its list (1/61), b second in its (1/62); b and d tie
  // and keep the order they were first met.
  EXPECT_EQ(*fused[1].score, 1.0f / 61.0f);
}

TEST(RrfFuse, EdgeCases) {
  const std::vector<core::Document> list = {with_id("a", "first copy"), with_id("a", "second copy"), with_id("b")};
  const std::vector<core::Document> other = {with_id("b")};
  EXPECT_TRUE(rrf_fuse({}, 60.0f, 5).empty());
  // Negative zero compares equal to zero, so both lists count as muted and no document comes out
  // at all, rather than documents scored 0.
  const std::vector<WeightedList> zero = {{list, 0.0f}, {list, -0.0f}};
  EXPECT_TRUE(rrf_fuse(zero, 60.0f, 5).empty());
  const std::vector<WeightedList> one = {{list, 1.0f}};
  EXPECT_TRUE(rrf_fuse(one, 60.0f, 0).empty());
  // A key repeated within one list: both positions count, the first copy stays.
  const std::vector<core::Document> fused = rrf_fuse(one, 60.0f, 5);
  ASSERT_EQ(fused.size(), 2u);
  EXPECT_EQ(fused[0].content, "first copy");
  // a stands at positions 0 and 1 of the list, hence 1/61 + 1/62.
  EXPECT_EQ(*fused[0].score, 1.0f / 61.0f + 1.0f / 62.0f);
  // A zero-weight list contributes nothing and no copy.
  const std::vector<WeightedList> muted = {{other, 0.0f}, {list, 1.0f}};
  // Index 1 is b, third in the list, hence 1/63. Had the muted list counted, b would have been met
  // first there.
  EXPECT_EQ(*rrf_fuse(muted, 60.0f, 5)[1].score, 1.0f / 63.0f);
  // Ids and contents never share a key; empty ids share one.
  const std::vector<core::Document> mixed = {with_id("x"), without_id("x"), with_id(""), with_id("")};
  const std::vector<WeightedList> mixed_list = {{mixed, 1.0f}};
  EXPECT_EQ(rrf_fuse(mixed_list, 60.0f, 10).size(), 3u);
}

TEST(RrfFuse, TiesKeepFirstSeenOrderAndNanGoesLast) {
  const std::vector<core::Document> first = {with_id("a")};
  const std::vector<core::Document> second = {with_id("b")};
  const std::vector<core::Document> third = {with_id("c")};
  // The NaN weight makes b's score NaN. Comparisons with NaN are false, so sorting by a bare
  // "greater than" would have no valid order; NaN needs a place of its own, after the real scores.
  const std::vector<WeightedList> lists = {{first, 1.0f}, {second, NAN}, {third, 1.0f}};
  const std::vector<core::Document> fused = rrf_fuse(lists, 60.0f, 3);
  EXPECT_EQ(keys_of(fused), (std::vector<std::string>{"a", "c", "b"}));
  EXPECT_TRUE(std::isnan(*fused[2].score));
}

TEST(RrfFuse, ManyKeysGiveWhatAPlainMapGives) {
  // Lists far longer than the first and overlapping little, so the key table
  // grows several times; ids and contents alike, some contents equal to ids.
  std::vector<std::vector<core::Document>> lists(6);
  for (std::size_t list_idx = 0; list_idx < lists.size(); ++list_idx) {
    // Lengths run 3, 700, 1400, up to 3500.
    const std::size_t length = list_idx == 0 ? 3 : 700 * list_idx;
    for (std::size_t position = 0; position < length; ++position) {
      // 7 shares no factor with 5000 and no list is longer than 5000, so names do not repeat
      // within a list; keys repeat only across lists, whose starting points lie 1000 apart.
      const std::string name = std::to_string((position * 7 + list_idx * 1000) % 5000);
      lists[list_idx].push_back(position % 3 == 0 ? without_id(name)
                                                  : with_id(name, "copy " + std::to_string(list_idx)));
    }
  }
  std::vector<WeightedList> weighted;
  for (std::size_t list_idx = 0; list_idx < lists.size(); ++list_idx) {
    weighted.push_back({lists[list_idx], 1.0f + static_cast<float>(list_idx)});
  }
  // The plain fusion: a map from the kind and text of each key.
  std::map<std::pair<bool, std::string>, std::pair<float, std::size_t>> expected;
  std::vector<std::pair<std::string, std::string>> first_met;  // key and content, in first-seen order
  for (const WeightedList& list : weighted) {
    for (std::size_t position = 0; position < list.documents.size(); ++position) {
      const core::Document& document = list.documents[position];
      // The flag keeps an id "12" and a content "12" apart as two keys.
      const std::pair<bool, std::string> key = {document.id.has_value(), document.id.value_or(document.content)};
      const float share = list.weight / ((static_cast<float>(position) + 1.0f) + 60.0f);
      // first_met.size() is read before the entry is appended, so it is the index the new key is
      // about to get. For a known key try_emplace changes nothing, and the share is added below.
      const auto [found, is_new] = expected.try_emplace(key, share, first_met.size());
      if (is_new) {
        first_met.emplace_back(keys_of({document})[0], document.content);
      } else {
        // Shares are added list by list in the order given; float addition depends on that order,
        // and the scores are compared exactly.
        found->second.first += share;
      }
    }
  }
  // The limit is above the number of keys, so nothing is cut off and a surplus key would show in
  // the size check.
  const std::vector<core::Document> fused = rrf_fuse(weighted, 60.0f, expected.size() + 5);
  ASSERT_EQ(fused.size(), expected.size());
  std::size_t previous_first_seen = 0;
  for (std::size_t rank = 0; rank < fused.size(); ++rank) {
    const auto& [score, first_seen] =
        expected.at({fused[rank].id.has_value(), fused[rank].id.value_or(fused[rank].content)});
    EXPECT_EQ(*fused[rank].score, score) << rank;
    // The kept copy must be the one from the first list that held the key; contents such as "copy
    // 2" name their list.
    EXPECT_EQ(fused[rank].content, first_met[first_seen].second) << rank;
    if (rank > 0) {
      // Highest first; equal scores in the order their keys were first met.
      EXPECT_GE(*fused[rank - 1].score, score) << rank;
      if (*fused[rank - 1].score == score) {
        EXPECT_LT(previous_first_seen, first_seen) << rank;
      }
    }
    previous_first_seen = first_seen;
  }
}

// Answers `k` documents named by the query and its position, records each k.
class CountingRetriever final : public Retriever {
 public:
  explicit CountingRetriever(std::string name, bool fails = false) : name_(std::move(name)), fails_(fails) {}
  std::vector<std::size_t> asked() {
    // do_retrieve may be running on another thread, so asked_ is copied out under the lock.
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  std::vector<core::Document> do_retrieve(std::string_view query, std::size_t k) override {
    {
      // k is recorded before the failure is thrown, so a failing child still shows that it was
      // asked. The inner block frees the lock before any documents are built.
      std::lock_guard lock(mutex_);
      asked_.push_back(k);
    }
    if (fails_) throw core::Error::provider(name_ + " failed");
    std::vector<core::Document> documents;
    for (std::size_t position = 0; position < k; ++position) {
      documents.push_back(with_id(name_ + std::to_string(position)));
    }
    return documents;
  }

  std::string name_;
  bool fails_;
  std::mutex mutex_;
  std::vector<std::size_t> asked_;
};

TEST(RrfFuse, KeysThatDifferOnlyInLengthOrOneByteStayApart) {
  // Keys of every length up to a few words, sharing their leading bytes, the
  // empty key included: ids and contents alike, and keys that differ from
  // them only in their last byte or only in their middle one (which long
  // keys hold outside their first and last 8 bytes). The second list holds
  // the same keys reversed, so every key is met twice and must sum both shares.
  std::vector<core::Document> forward;
  // Length 0 gives two keys and each of the 40 others gives five, 202 in all. Even at length 1
  // they differ: "k", "z" and "m".
  for (std::size_t length = 0; length <= 40; ++length) {
    const std::string text(length, 'k');
    forward.push_back(with_id(text));
    forward.push_back(without_id(text));
    if (length > 0) {
      std::string last_differs = text;
      last_differs.back() = 'z';
      forward.push_back(with_id(last_differs));
      std::string middle_differs = text;
      middle_differs[length / 2] = 'm';
      forward.push_back(with_id(middle_differs));
      forward.push_back(without_id(middle_differs));
    }
  }
  const std::vector<core::Document> backward(forward.rbegin(), forward.rend());
  const std::vector<WeightedList> lists = {{forward, 1.0f}, {backward, 1.0f}};
  const std::vector<core::Document> fused = rrf_fuse(lists, 60.0f, forward.size() + 1);
  ASSERT_EQ(fused.size(), forward.size());
  std::map<std::string, float> scores;
  for (const auto& document : fused) scores.emplace(keys_of({document})[0], *document.score);
  // emplace ignores a key it already holds, so a smaller map here would mean that two fused
  // documents carried the same key.
  ASSERT_EQ(scores.size(), forward.size());
  for (std::size_t position = 0; position < forward.size(); ++position) {
    // With 202 keys, the one at position 0 is last in the reversed list: 1/61 + 1/262.
    const float expected = 1.0f / (static_cast<float>(position) + 1.0f + 60.0f) +
                           1.0f / (static_cast<float>(forward.size() - 1 - position) + 1.0f + 60.0f);
    EXPECT_EQ(scores.at(keys_of({forward[position]})[0]), expected) << position;
  }
}

TEST(FusingRetrievers, PerChildCounts) {
  struct Case {
    bool is_ensemble;
    std::optional<std::size_t> per_child_k;
    std::size_t k;
    std::size_t asked;
  };
  // Without a setting, both kinds ask each child for twice k, so 3 becomes 6. An explicit count is
  // used whatever k is, as 7 is for k = 2. The ensemble never asks for less than 1, while the
  // hybrid passes a 0 on.
  const std::vector<Case> cases = {{false, std::nullopt, 3, 6}, {false, std::nullopt, 0, 0}, {false, 0, 5, 0},
                                   {true, std::nullopt, 5, 10}, {true, std::nullopt, 0, 1},  {true, 0, 5, 1},
                                   {true, 7, 2, 7}};
  for (const Case& c : cases) {
    auto first = std::make_shared<CountingRetriever>("a");
    auto second = std::make_shared<CountingRetriever>("b");
    const FusionSettings settings{60.0f, c.per_child_k};
    std::shared_ptr<Retriever> retriever;
    if (c.is_ensemble) {
      retriever = std::make_shared<EnsembleRetriever>(std::vector<std::shared_ptr<Retriever>>{first, second}, settings);
    } else {
      retriever = std::make_shared<HybridRetriever>(std::vector<std::shared_ptr<Retriever>>{first, second}, settings);
    }
    const std::vector<core::Document> hits = retriever->retrieve("q", c.k);
    // Comparing with a one-element vector also checks that each child was asked exactly once.
    EXPECT_EQ(first->asked(), std::vector<std::size_t>{c.asked});
    EXPECT_EQ(second->asked(), std::vector<std::size_t>{c.asked});
    // The children's names differ, so no keys merge: two lists of c.asked documents fuse to 2 *
    // c.asked, then cut to k. For k = 2 and 7 per child that is min(2, 14) = 2.
    EXPECT_EQ(hits.size(), std::min(c.k, 2 * c.asked));
  }
}

TEST(FusingRetrievers, FirstFailureInChildOrderAfterAllRan) {
  auto fine = std::make_shared<CountingRetriever>("fine");
  auto first_bad = std::make_shared<CountingRetriever>("first", true);
  auto second_bad = std::make_shared<CountingRetriever>("second", true);
  HybridRetriever hybrid({fine, first_bad, second_bad});
  try {
    hybrid.retrieve("q", 1);
    FAIL() << "expected a failure";
  } catch (const core::Error& error) {
    EXPECT_STREQ(error.what(), "provider error: first failed");
  }
  // Its own error is not reported, but it was still asked: a failure in an earlier child does not
  // cut the round short.
  EXPECT_EQ(second_bad->asked().size(), 1u);
}

TEST(EnsembleConstructors, CheckLengthsThenCount) {
  auto child = std::make_shared<CountingRetriever>("a");
  const std::vector<float> two = {1.0f, 2.0f};
  try {
    EnsembleRetriever::with_weights({child, child, child}, two);
    FAIL();
  } catch (const core::Error& error) {
    EXPECT_EQ(error.kind(), core::ErrorKind::kInvalidInput);
    EXPECT_STREQ(error.what(), "invalid input: EnsembleRetriever: children (3) and weights (2) length mismatch");
  }
  try {
    // Two empty lists agree in length, so this gets past the first check and reaches the one for
    // the count.
    EnsembleReranker::with_weights({}, {});
    FAIL();
  } catch (const core::Error& error) {
    EXPECT_STREQ(error.what(), "invalid input: EnsembleReranker: need at least one child");
  }
  // The plain constructor accepts an empty list of children, and retrieving then yields no
  // documents instead of an error.
  EXPECT_TRUE(EnsembleRetriever({}).retrieve("q", 3).empty());
}

}  // namespace
}  // namespace tarnwick::retrieval
