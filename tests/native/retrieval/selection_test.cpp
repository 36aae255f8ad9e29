/*
 * Tests the functions that choose or reorder documents once their embeddings are known: a pick
 * that balances relevance against variety, a filter that drops near duplicates, and a reordering
 * for long contexts. Documents are built from short names and results are read back as names, so
 * an expected value shows both the choice and its order. Documents and vectors are matched by
 * position, and a call with fewer vectors than documents has to throw. The larger cases use seeded
 * random vectors, and the filter is compared with a simple reference loop.
 */
#include "tarnwick/retrieval/selection.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tarnwick/vectors/cosine.hpp"

namespace tarnwick::retrieval {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::vector<core::Document> named(const std::vector<std::string>& names) {
  std::vector<core::Document> docs;
  for (const std::string& name : names) docs.push_back(core::Document{name, name, {}, std::nullopt});
  return docs;
}

std::vector<std::string> names_of(const std::vector<core::Document>& docs) {
  std::vector<std::string> names;
  for (const core::Document& doc : docs) names.push_back(doc.content);
  return names;
}

TEST(MmrSelect, WorkedExampleAndLambdaForms) {
  const std::vector<float> query{1, 0, 0};
  // The cosines to the query are 0.8, 0.8 and 0.6, and A is identical to B while A and C have
  // 0.48. At lambda 0.5, A goes first; then B scores 0.4 - 0.5 = -0.1 and C scores 0.3 - 0.24 =
  // 0.06, so C is second.
  const std::vector<core::Embedding> vectors{{0.8f, 0.6f, 0}, {0.8f, 0.6f, 0}, {0.6f, 0, 0.8f}};
  const auto docs = named({"A", "B", "C"});
  using Names = std::vector<std::string>;
  EXPECT_EQ(names_of(mmr_select(query, docs, vectors, 2, 0.5f)), (Names{"A", "C"}));
  // Lambda 1 leaves only relevance, so B, level with A, beats C. The NaN lambda below has to give
  // the same picks.
  EXPECT_EQ(names_of(mmr_select(query, docs, vectors, 2, 1.0f)), (Names{"A", "B"}));
  EXPECT_EQ(names_of(mmr_select(query, docs, vectors, 2, kNaN)), (Names{"A", "B"}));
  // A lambda of -3 acts as 0: all first scores tie, so A leads by position, then C (-0.48) beats B
  // (-1). Asking for 9 returns the three there are.
  EXPECT_EQ(names_of(mmr_select(query, docs, vectors, 9, -3.0f)), (Names{"A", "C", "B"}));
}

TEST(MmrSelect, NaNCandidatesComeLastAndTheQueryMayNotHoldNaN) {
  const std::vector<core::Embedding> vectors{{kNaN, 0}, {0, 1}, {1, 0}, {kNaN, kNaN}};
  const auto docs = named({"n1", "w", "x", "n2"});
  // "x" matches the query and "w" is at right angles to it, yet both come before the NaN
  // candidates, which keep their input order.
  EXPECT_EQ(names_of(mmr_select(std::vector<float>{1, 0}, docs, vectors, 4, 0.5f)),
            (std::vector<std::string>{"x", "w", "n1", "n2"}));
  EXPECT_THROW(mmr_select(std::vector<float>{kNaN, 0}, docs, vectors, 4, 0.5f), std::invalid_argument);
  EXPECT_THROW(mmr_select(std::vector<float>{1, 0}, docs, std::span(vectors).first(3), 4, 0.5f),
               std::invalid_argument);
}

TEST(MmrSelect, ManyCandidatesPickEachOnceInParallelRanges) {
  std::mt19937 generator(7);
  std::normal_distribution<float> normal;
  constexpr std::size_t kCount = 1200;  // above one range of 64-wide vectors
  std::vector<core::Embedding> vectors(kCount, core::Embedding(64));
  for (core::Embedding& vector : vectors) {
    for (float& value : vector) value = normal(generator);
  }
  // A single NaN component is enough to push candidate 17 to the very end.
  vectors[17][3] = kNaN;
  std::vector<std::string> names;
  for (std::size_t index = 0; index < kCount; ++index) names.push_back(std::to_string(index));
  // The query is candidate 0's own vector, so that candidate has to be picked first. Asking for
  // all 1200 makes the last position meaningful as well.
  const auto picked = mmr_select(vectors[0], named(names), vectors, kCount, 0.5f);
  ASSERT_EQ(picked.size(), kCount);
  EXPECT_EQ(picked.front().content, "0");
  EXPECT_EQ(picked.back().content, "17");
}

TEST(EmbeddingRedundantFilter, ComparesAgainstKeptDocumentsOnly) {
  const auto docs = named({"a", "b", "c", "d"});
  // "b" repeats "a" and is dropped. "d" holds a NaN, so its similarity never reaches the threshold
  // and it is kept.
  const std::vector<core::Embedding> vectors{{1, 0}, {1, 0}, {0, 1}, {kNaN, 1}};
  EXPECT_EQ(names_of(embedding_redundant_filter(docs, vectors, 0.95f)), (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_THROW(embedding_redundant_filter(docs, std::span(vectors).first(2), 0.5f), std::invalid_argument);
}

// The plain loop: each candidate against every vector kept before it.
std::vector<std::string> kept_by_plain_loop(const std::vector<core::Embedding>& vectors, float threshold) {
  std::vector<std::size_t> kept;
  std::vector<std::string> names;
  for (std::size_t position = 0; position < vectors.size(); ++position) {
    bool is_redundant = false;
    for (const std::size_t other : kept) {
      // The widths are compared first, so vectors of different widths never reach the cosine and
      // never count as redundant. A NaN similarity or threshold makes the comparison false, which
      // keeps the candidate.
      is_redundant = is_redundant || (vectors[other].size() == vectors[position].size() &&
                                      vectors::cosine_similarity(vectors[position], vectors[other]) >= threshold);
    }
    if (is_redundant) continue;
    kept.push_back(position);
    names.push_back(std::to_string(position));
  }
  return names;
}

TEST(EmbeddingRedundantFilter, KeepsWhatThePlainLoopKeepsAcrossGroupsWidthsAndThresholds) {
  // Many groups of candidates, near duplicates within a group and across
  // groups, vectors of three widths interleaved, zero and NaN vectors, and
  // thresholds where similarities crowd (a near duplicate of a near duplicate).
  std::mt19937 generator(11);
  std::normal_distribution<float> normal;
  std::vector<core::Embedding> vectors;
  for (std::size_t index = 0; index < 700; ++index) {
    // Index 3 gets width 5, index 4 gets width 1 and index 5 gets 96. The 7-rule is tested first
    // and wins where both apply.
    const std::size_t width = index % 7 == 3 ? 5 : (index % 11 == 4 ? 1 : 96);
    core::Embedding vector(width);
    // Copies the vector at half the index, with noise, if the widths agree. Index 27 is made from
    // 13 and 54 from 27, which gives the chains of near duplicates.
    const bool is_near_duplicate = index > 20 && index % 3 == 0 && vectors[index / 2].size() == width;
    for (std::size_t component = 0; component < width; ++component) {
      vector[component] = is_near_duplicate ? vectors[index / 2][component] + 0.2f * normal(generator)
                                            : normal(generator);
    }
    vectors.push_back(std::move(vector));
  }
  // These are overwritten after the loop, so no generated vector is derived from the zeros or the
  // NaN. All three positions had width 96 already.
  vectors[40] = core::Embedding(96, 0.0f);
  vectors[41] = core::Embedding(96, 0.0f);
  vectors[90][7] = kNaN;
  std::vector<std::string> names;
  for (std::size_t index = 0; index < vectors.size(); ++index) names.push_back(std::to_string(index));
  for (const float threshold : {0.95f, 0.98f, 0.9f, 0.5f, 0.0f, -0.05f, kNaN}) {
    EXPECT_EQ(names_of(embedding_redundant_filter(named(names), vectors, threshold)),
              kept_by_plain_loop(vectors, threshold))
        << "threshold " << threshold;
  }
}

TEST(LongContextReorder, PutsTheBestAtBothEnds) {
  // Even ranks fill the front in order and odd ranks fill the back in reverse, so the weakest, 4
  // and 5, meet in the middle.
  EXPECT_EQ(names_of(long_context_reorder(named({"0", "1", "2", "3", "4", "5"}))),
            (std::vector<std::string>{"0", "2", "4", "5", "3", "1"}));
}

}  // namespace
}  // namespace tarnwick::retrieval
