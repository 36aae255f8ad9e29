/*
 * Tests a retriever that adds a recency bonus to the score of each hit from a vector store. It
 * asks the store for more hits than needed, adds a bonus that shrinks with the hours since a
 * document was last used, sorts, cuts to k and stamps the ids it kept with the current time. A
 * scripted store supplies the hits and a manual clock supplies the time, so the sums are exact
 * enough to write down. The order of steps matters: stamp first, then set the clock, then
 * retrieve.
 */
#include "tarnwick/retrieval/time_weighted.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/scripted_embeddings.hpp"

namespace tarnwick::retrieval {
namespace {

// Milliseconds in one hour, matching the unit of the clock.
constexpr std::int64_t kHour = 3'600'000;

// Answers every search with the scripted hits (at most k of them) and records
// the k it was asked for; add returns the documents' own ids.
class ScriptedStore final : public VectorStore {
 public:
  explicit ScriptedStore(bool distances = false) : distances_(distances) {}
  std::vector<core::Document> hits;
  // Empty until the first search, so reading it before a retrieve is not valid.
  std::optional<std::size_t> asked;

 private:
  std::vector<std::string> do_add(std::vector<core::Document> docs, std::vector<core::Embedding> vectors) override {
    // Rejects unequal counts before any id is returned, which is the failed add that must leave
    // the access log alone.
    require_one_vector_per_document(docs.size(), vectors.size());
    std::vector<std::string> ids;
    for (const core::Document& doc : docs) ids.push_back(doc.id.value_or("?"));
    return ids;
  }
  std::vector<core::Document> do_similarity_search(std::span<const float>, std::size_t k,
                                                   const MetadataFilter*) override {
    asked = k;
    // The smaller of k and the number of hits keeps the end iterator within the vector when the
    // retriever asks for more than there are.
    return {hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(std::min(k, hits.size()))};
  }
  void do_remove(std::span<const std::string>) override {}
  std::size_t do_len() noexcept override { return hits.size(); }
  bool do_scores_are_distances() const noexcept override { return distances_; }

  bool distances_;
};

core::Document hit(std::optional<std::string> id, std::optional<float> score) {
  core::Document doc;
  // Has to come before the move below, which would leave the id without its text.
  doc.content = id.value_or("anonymous");
  doc.id = std::move(id);
  doc.score = score;
  return doc;
}

std::shared_ptr<core::ManualClock> manual_clock_at(std::int64_t now) {
  auto clock = std::make_shared<core::ManualClock>();
  clock->set_now_ms(static_cast<std::uint64_t>(now));
  return clock;
}

struct Fixture {
  std::shared_ptr<core::ManualClock> clock = manual_clock_at(100 * kHour);
  // Declared before the retriever because members are initialized in declaration order and the
  // retriever is built from this pointer.
  std::shared_ptr<ScriptedStore> store;
  TimeWeightedRetriever retriever;

  explicit Fixture(float decay, bool distances = false)
      : store(std::make_shared<ScriptedStore>(distances)),
        retriever(std::make_shared<testing::ScriptedEmbeddings>("e", 2), store) {
    retriever.with_decay_rate(decay).with_clock(clock);
  }

  // Stamps `id` at `at` through an add.
  void stamp(const std::string& id, std::int64_t at) {
    // The clock is shared with the retriever and stays at this time afterwards, so a test must set
    // it again before a retrieve that should run later.
    clock->set_now_ms(at);
    retriever.add_documents({hit(id, std::nullopt)}, {{0.0f}});
  }
};

std::vector<std::pair<std::string, float>> ranked(const std::vector<core::Document>& docs) {
  std::vector<std::pair<std::string, float>> out;
  // Reads the score without a check, so each document passed in must have one. The retriever's
  // results do, even where the store's hit had none.
  for (const core::Document& doc : docs) out.emplace_back(doc.content, *doc.score);
  return out;
}

TEST(TimeWeightedRetriever, BonusDecaysWithHoursInSinglePrecision) {
  struct Case {
    float decay;
    std::int64_t stamped_hours_ago;
    float bonus;
  };
  // The bonus is (1 - decay) to the power of the hours: decay 0.5 after 2 hours gives 0.25 and a
  // final score of 0.75. Rates outside 0 to 1 act as the nearest bound, so 1.5 leaves no bonus
  // after an hour and -0.2 never decays.
  for (const Case& c : {Case{0.0f, 50, 1.0f}, Case{1.0f, 0, 1.0f}, Case{1.0f, 1, 0.0f},
                        Case{0.01f, 24, std::pow(0.99f, 24.0f)}, Case{0.5f, 2, 0.25f},
                        Case{1.5f, 1, 0.0f}, Case{-0.2f, 1000, 1.0f},
                        // the clock set back: a stamp in the future counts as now
                        Case{0.5f, -3, 1.0f}}) {
    Fixture fixture(c.decay);
    fixture.stamp("a", 100 * kHour - c.stamped_hours_ago * kHour);
    fixture.clock->set_now_ms(100 * kHour);
    fixture.store->hits = {hit("a", 0.5f)};
    const auto result = fixture.retriever.retrieve("q", 1);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_FLOAT_EQ(*result[0].score, 0.5f + c.bonus) << c.decay << " " << c.stamped_hours_ago;
  }
}

TEST(TimeWeightedRetriever, DecayOneFavoursWhatWasJustUsed) {
  Fixture fixture(1.0f);
  fixture.stamp("old", 100 * kHour - 1);  // one millisecond earlier
  fixture.stamp("new", 100 * kHour);
  // With decay 1, "old" gets no bonus even one millisecond later and stays at 0.9, while "new"
  // reaches 0.2 + 1 = 1.2. "unseen" has no stamp and gets the full bonus, and the hit without a
  // score counts as 0 and ends at 1.0. That puts "old" fourth, outside the three asked for.
  fixture.store->hits = {hit("old", 0.9f), hit("new", 0.2f), hit("unseen", 0.1f), hit(std::nullopt, std::nullopt)};
  const auto result = fixture.retriever.retrieve("q", 3);
  EXPECT_EQ(ranked(result), (std::vector<std::pair<std::string, float>>{
                                {"new", 1.2f}, {"unseen", 1.1f}, {"anonymous", 1.0f}}));
  EXPECT_EQ(*fixture.store->asked, 12u);  // 3 * 4
  // Kept hits with ids are stamped now; the cut one keeps its old time; the
  // one without an id is never logged.
  const auto log = fixture.retriever.access_log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].id, "new");
  EXPECT_EQ(log[1].id, "old");
  EXPECT_EQ(log[1].last_accessed_ms, 100 * kHour - 1);
  EXPECT_EQ(log[2].id, "unseen");
  EXPECT_EQ(log[2].last_accessed_ms, 100 * kHour);
}

TEST(TimeWeightedRetriever, EqualScoresKeepTheStoreOrderAndFetchSizeFollowsTheFactor) {
  Fixture fixture(0.0f);
  // "b" and "a" tie at 1.5, and "b" stands first in the store's list, so sorting ties by name
  // would fail here.
  fixture.store->hits = {hit("b", 0.5f), hit("a", 0.5f), hit("c", 0.7f)};
  EXPECT_EQ(ranked(fixture.retriever.retrieve("q", 5)),
            (std::vector<std::pair<std::string, float>>{{"c", 1.7f}, {"b", 1.5f}, {"a", 1.5f}}));
  EXPECT_EQ(*fixture.store->asked, 20u);
  // A factor of 0 acts as 1, so the store is asked for 5 * 1 hits and not for none.
  fixture.retriever.with_over_fetch_factor(0);
  EXPECT_EQ(fixture.retriever.retrieve("q", 5).size(), 3u);
  EXPECT_EQ(*fixture.store->asked, 5u);
  const std::size_t logged = fixture.retriever.access_log().size();
  // Asking for nothing still reaches the store, with k = 0, but stamps no document.
  EXPECT_TRUE(fixture.retriever.retrieve("q", 0).empty());
  EXPECT_EQ(*fixture.store->asked, 0u);
  EXPECT_EQ(fixture.retriever.access_log().size(), logged);
}

TEST(TimeWeightedRetriever, DistancesBecomeSimilaritiesSoTheNearestWins) {
  Fixture fixture(0.0f, /*distances=*/true);
  // A distance d becomes 1 / (1 + d): 3 gives 0.25 and 0 gives 1, each plus the full bonus of 1.
  // Taken as plain scores, the distances would rank "far" first.
  fixture.store->hits = {hit("far", 3.0f), hit("near", 0.0f)};
  EXPECT_EQ(ranked(fixture.retriever.retrieve("q", 2)),
            (std::vector<std::pair<std::string, float>>{{"near", 2.0f}, {"far", 1.25f}}));
}

TEST(TimeWeightedRetriever, RatesAreClampedAndNanIsKept) {
  Fixture fixture(0.0f);
  EXPECT_EQ(fixture.retriever.with_decay_rate(1.5f).decay_rate(), 1.0f);
  EXPECT_EQ(fixture.retriever.with_decay_rate(-0.2f).decay_rate(), 0.0f);
  EXPECT_TRUE(std::isnan(fixture.retriever.with_decay_rate(std::nanf("")).decay_rate()));
  fixture.stamp("a", 99 * kHour);
  fixture.clock->set_now_ms(100 * kHour);
  // "a" has an hour-old stamp, so the NaN rate spoils its score. "b" was never stamped and keeps a
  // real one, which puts it first despite its lower 0.1.
  fixture.store->hits = {hit("a", 0.9f), hit("b", 0.1f)};
  // NaN scores rank after the others instead of breaking the sort.
  const auto result = fixture.retriever.retrieve("q", 2);
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result[0].content, "b");
}

TEST(TimeWeightedRetriever, AddStampsEveryReturnedIdOnceAndFailuresStampNothing) {
  Fixture fixture(0.01f);
  fixture.clock->set_now_ms(7);
  EXPECT_EQ(fixture.retriever.add_documents({hit("x", std::nullopt), hit("y", std::nullopt)}, {{0.0f}, {0.0f}}),
            (std::vector<std::string>{"x", "y"}));
  // One document with no vectors makes the store throw, so "z" must be missing from the log read
  // below.
  EXPECT_THROW(fixture.retriever.add_documents({hit("z", std::nullopt)}, {}), core::Error);
  EXPECT_TRUE(fixture.retriever.add_documents({}, {}).empty());
  const auto log = fixture.retriever.access_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].last_accessed_ms, 7);
  EXPECT_EQ(log[1].last_accessed_ms, 7);
}

TEST(SystemClock, ReadsMillisecondsSinceTheEpoch) {
  // The bound also checks the unit: a clock counting seconds would read about a thousand times
  // lower and fail.
  EXPECT_GT(core::system_clock()->now_ms(), std::uint64_t{1'600'000'000'000});
}

}  // namespace
}  // namespace tarnwick::retrieval
