/*
 * Checks the semantic cache, which answers a text with the stored reply whose vector points
 * closest to it, and the chat model wrapper built on that cache. Some tests hand vectors in
 * directly through insert_vector and nearest; where texts are used, a table embedder supplies
 * two-component vectors whose similarities can be worked out by hand. The wrapper tests put a
 * scripted model behind the cache and tell a hit, a miss and a bypass apart by counting embedder
 * calls, model calls and stored entries. An empty store skips the lookup, so the first question
 * costs one embedding and a later miss costs two.
 */
#include "tarnwick/cache/semantic.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/recorded_events.hpp"
#include "support/scripted_chat_model.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/trace/trace.hpp"

namespace tarnwick::cache {
namespace {

using core::Embedding;
using core::Message;
using core::Role;
using tarnwick::testing::ScriptedChatModel;
using tarnwick::testing::text_reply;

// Texts to vectors by a table; an unknown text gets {1, 0}. Counts calls and
// fails while `failing` is set.
class TableEmbeddings final : public core::Embeddings {
 public:
  std::map<std::string, Embedding> table;
  // Read without the mutex, like `table`, so the tests change both while no call is running.
  bool failing = false;

  std::string_view name() const override { return "table"; }
  std::size_t dimensions() const override { return 2; }
  int calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  Embedding do_embed_query(std::string_view text) override {
    {
      // The lock covers just the counter and is released before the throw and the table read.
      // Counting first means that a failing call is counted too.
      std::lock_guard lock(mutex_);
      ++calls_;
    }
    if (failing) throw core::Error::other("embed_query: boom");
    const auto found = table.find(std::string(text));
    return found == table.end() ? Embedding{1, 0} : found->second;
  }
  std::vector<Embedding> do_embed_documents(std::span<const std::string> texts) override {
    std::vector<Embedding> vectors;
    // Adds one to the count per text; the first failure ends the whole batch.
    for (const std::string& text : texts) vectors.push_back(do_embed_query(text));
    return vectors;
  }

  mutable std::mutex mutex_;
  int calls_ = 0;
};

// The definition, one entry at a time, summed in index order.
float reference_similarity(const Embedding& query, const Embedding& entry) {
  // The common prefix bounds the dot product and the entry's norm, but the query's norm covers its
  // full length. An entry longer than the query loses its tail, while a query longer than the
  // entry scores closer to 0 for its extra components.
  const std::size_t m = std::min(query.size(), entry.size());
  float dot = 0, ee = 0, qq = 0;
  for (std::size_t d = 0; d < m; ++d) dot += query[d] * entry[d];
  for (std::size_t d = 0; d < m; ++d) ee += entry[d] * entry[d];
  for (const float value : query) qq += value * value;
  const float query_norm = std::sqrt(qq);
  // A zero query, a zero entry or an empty prefix would give 0 / 0, so the result is defined as 0.
  // Infinite components are not caught here: inf / inf comes out as NaN.
  if (query_norm == 0 || ee == 0) return 0;
  return dot / (std::sqrt(ee) * query_norm);
}

// The default embedder is made anew for each call, so stores built this way share no state. Its
// dimensions() of 2 does not limit insert_vector, which the tests feed vectors of other lengths.
std::shared_ptr<SemanticCache> store(float threshold = 0.9f, std::uint64_t max_entries = 10000,
                                     std::shared_ptr<core::Embeddings> embedder = std::make_shared<TableEmbeddings>()) {
  return std::make_shared<SemanticCache>(std::move(embedder), threshold, max_entries);
}

std::string answer_of(const std::optional<SemanticCache::Nearest>& nearest) {
  return nearest ? nearest->response->message.text() : "(none)";
}

TEST(SemanticCache, ChoosesExactlyWhatTheDefinitionChooses) {
  // Large enough for the pass to be spread over several workers, with
  // lengths that differ from the query's both ways.
  std::mt19937 random(7);
  std::normal_distribution<float> component;
  std::vector<Embedding> entries;
  auto cache = store();
  for (int entry_idx = 0; entry_idx < 600; ++entry_idx) {
    // The 12 multiples of 50 are shorter than the 768-component queries, the remaining multiples
    // of 37 longer. Index 0 meets both conditions and takes the first, 700.
    const std::size_t length = entry_idx % 50 == 0 ? 700 : (entry_idx % 37 == 0 ? 900 : 768);
    Embedding vector(length);
    for (float& value : vector) value = component(random);
    entries.push_back(vector);
    cache->insert_vector(vector, text_reply(std::to_string(entry_idx)));
  }
  for (int query_idx = 0; query_idx < 20; ++query_idx) {
    Embedding query(768);
    for (float& value : query) value = component(random);
    // Entry 123 has the full 768 components, so this query has an exact match with a similarity of
    // about 1.
    if (query_idx == 0) query = entries[123];
    // Below the lowest cosine, -1, so the first entry replaces it whatever its score.
    float best = -2;
    std::size_t best_idx = 0;
    for (std::size_t entry_idx = 0; entry_idx < entries.size(); ++entry_idx) {
      const float similarity = reference_similarity(query, entries[entry_idx]);
      // The negated `>` lets an equal score replace the earlier one: ties go to the higher index,
      // the newest entry.
      if (!(best > similarity)) best = similarity, best_idx = entry_idx;
    }
    const auto nearest = cache->nearest(query);
    ASSERT_TRUE(nearest);
    EXPECT_EQ(nearest->index, best_idx);
    // Comparing bits demands the same rounding, so a cache that summed in another order than
    // reference_similarity could fail here even if it chose the same entry.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(nearest->similarity), std::bit_cast<std::uint32_t>(best));
    EXPECT_EQ(answer_of(nearest), std::to_string(best_idx));
  }
}

// Against {3, 0} the entries score 3 / (1 · 3) = 1, 6 / (2 · 3) = 1, NaN, and inf / inf = NaN. The
// two at 1 tie and the later one wins, although both NaN entries were inserted after it.
TEST(SemanticCache, EqualSimilaritiesGoToTheNewestAndNaNNeverWins) {
  auto cache = store();
  cache->insert_vector({1, 0}, text_reply("old"));
  cache->insert_vector({2, 0}, text_reply("new"));  // the same direction
  cache->insert_vector({std::numeric_limits<float>::quiet_NaN(), 0}, text_reply("nan"));
  cache->insert_vector({std::numeric_limits<float>::infinity(), 0}, text_reply("inf"));
  EXPECT_EQ(answer_of(cache->nearest(Embedding{3, 0})), "new");
  EXPECT_EQ(store()->nearest(Embedding{1, 0}), std::nullopt);
}

TEST(SemanticCache, ZeroVectorsAndOtherLengthsScoreAsDefined) {
  auto cache = store();
  cache->insert_vector({0, 0}, text_reply("zero entry"));
  cache->insert_vector({-1, 0}, text_reply("opposite"));
  // A zero query scores 0 against everything: the newest wins at 0.
  auto zero = cache->nearest(Embedding{0, 0});
  EXPECT_EQ(zero->similarity, 0.0f);
  EXPECT_EQ(answer_of(zero), "opposite");
  // A negative similarity loses to the zero entry's 0.
  EXPECT_EQ(answer_of(cache->nearest(Embedding{1, 0})), "zero entry");
  // Compared over the common prefix: {1, 0, 5} against {-1, 0} is -1 / √26.
  auto longer = cache->nearest(Embedding{-1, 0, 5});
  // The query {-1, 0, 5} has a dot product of 1 with {-1, 0} and a norm of √26, as its third
  // component counts although the entry has none. That gives about 0.196, which beats the zero
  // entry's 0.
  EXPECT_EQ(answer_of(longer), "opposite");
  EXPECT_FLOAT_EQ(longer->similarity, 1 / std::sqrt(26.0f));
  EXPECT_EQ(answer_of(cache->nearest(Embedding{})), "opposite");  // an empty query: all 0
}

TEST(SemanticCache, ThresholdsAreClampedAndNaNNeverHits) {
  const std::vector<std::pair<float, float>> clamped = {
      {1.5f, 1.0f}, {-0.3f, 0.0f}, {0.5f, 0.5f}, {std::numeric_limits<float>::infinity(), 1.0f}};
  for (const auto& [given, kept] : clamped) EXPECT_EQ(store(given)->threshold(), kept);

  auto embedder = std::make_shared<TableEmbeddings>();
  embedder->table = {{"a", {1, 0}}, {"b", {0, 1}}, {"c", {-1, 0}}, {"z", {0, 0}}};
  auto nan_store = store(std::numeric_limits<float>::quiet_NaN(), 10, embedder);
  nan_store->insert("a", text_reply("A"));
  // The stored vector equals the query's, similarity 1, and still misses: no comparison with NaN
  // is true.
  EXPECT_EQ(nan_store->lookup("a"), std::nullopt);

  auto at_zero = store(0.0f, 10, embedder);
  at_zero->insert("a", text_reply("A"));
  EXPECT_EQ(at_zero->lookup("b"), text_reply("A"));  // similarity 0 ≥ 0
  EXPECT_EQ(at_zero->lookup("c"), std::nullopt);     // only negative
  EXPECT_EQ(at_zero->lookup("z"), text_reply("A"));  // the zero vector: 0
  auto above_zero = store(0.1f, 10, embedder);
  above_zero->insert("a", text_reply("A"));
  EXPECT_EQ(above_zero->lookup("z"), std::nullopt);
}

TEST(SemanticCache, TheBoundDropsTheOldest) {
  auto embedder = std::make_shared<TableEmbeddings>();
  // Neighbouring texts lie 0.3 radians apart, cosine about 0.955, and the 20 angles end at 5.7,
  // short of a full turn. Under the 0.999 threshold below, a text can match just its own entry, so
  // a hit proves that this very entry is still stored.
  for (int idx = 0; idx < 20; ++idx) embedder->table[std::to_string(idx)] = {std::cos(idx * 0.3f), std::sin(idx * 0.3f)};
  struct Case {
    std::uint64_t max_entries;
    int inserts;
    std::vector<int> kept;
  };
  // The last max_entries inserts survive: with a bound of 3 and 12 inserts these are 9, 10 and 11.
  // A bound of 0 still keeps one entry, the newest.
  for (const Case& c : std::vector<Case>{{1, 3, {2}}, {2, 3, {1, 2}}, {0, 3, {2}}, {3, 12, {9, 10, 11}}, {9, 20, {11, 12, 13, 14, 15, 16, 17, 18, 19}}}) {
    SCOPED_TRACE(c.max_entries);
    auto cache = store(0.999f, c.max_entries, embedder);
    for (int idx = 0; idx < c.inserts; ++idx) cache->insert(std::to_string(idx), text_reply(std::to_string(idx)));
    EXPECT_EQ(cache->len(), c.kept.size());
    for (int idx = 0; idx < c.inserts; ++idx) {
      const bool is_kept = std::find(c.kept.begin(), c.kept.end(), idx) != c.kept.end();
      EXPECT_EQ(cache->lookup(std::to_string(idx)).has_value(), is_kept) << idx;
    }
  }
  auto cleared = store(0.5f, 5, embedder);
  cleared->insert("1", text_reply("x"));
  cleared->clear();
  EXPECT_EQ(cleared->len(), 0u);
  EXPECT_EQ(cleared->lookup("1"), std::nullopt);
}

std::vector<Message> conversation(std::vector<std::pair<Role, std::string>> turns) {
  std::vector<Message> messages;
  for (auto& [role, text] : turns) messages.push_back(Message::from_text(role, std::move(text)));
  return messages;
}

TEST(SemanticCachedChatModel, LooksUpTheLastUserMessageOnly) {
  auto embedder = std::make_shared<TableEmbeddings>();
  // The two questions about France have a cosine of about 0.9998, above the 0.95 threshold;
  // "weather" scores about 0.1 against the first and misses.
  embedder->table = {{"capital of France?", {1, 0.1f}}, {"France's capital?", {1, 0.12f}}, {"weather", {0, 1}}};
  auto cache = store(0.95f, 100, embedder);
  auto inner = std::make_shared<ScriptedChatModel>("m");
  inner->push_reply(text_reply("Paris"));
  SemanticCachedChatModel model(inner, cache);

  EXPECT_EQ(model.invoke(conversation({{Role::kUser, "capital of France?"}}), {}), text_reply("Paris"));
  EXPECT_EQ(embedder->calls(), 1);  // an empty store is not looked up
  // Another history, a paraphrase as the last user message: answered from the store.
  EXPECT_EQ(model.invoke(conversation({{Role::kSystem, "be terse"}, {Role::kUser, "weather"}, {Role::kAssistant, "?"},
                                       {Role::kUser, "France's capital?"}, {Role::kAssistant, "hm"}}),
                         {}),
            text_reply("Paris"));
  // One more embedding, for the lookup; a hit inserts nothing.
  EXPECT_EQ(embedder->calls(), 2);
  EXPECT_EQ(inner->calls().size(), 1u);
  // A miss embeds twice (lookup, insert) and stores.
  model.invoke(conversation({{Role::kUser, "weather"}}), {});
  EXPECT_EQ(embedder->calls(), 4);
  EXPECT_EQ(cache->len(), 2u);
  // No user message: straight to the model.
  model.invoke(conversation({{Role::kSystem, "only a system prompt"}}), {});
  EXPECT_EQ(cache->len(), 2u);
  EXPECT_EQ(embedder->calls(), 4);
  EXPECT_EQ(model.name(), "m");
}

TEST(SemanticCachedChatModel, FailuresOfTheEmbedderAndTheModel) {
  auto recorded = std::make_shared<tarnwick::testing::RecordedEvents>();
  trace::TEST_replace_subscriber(recorded);
  auto embedder = std::make_shared<TableEmbeddings>();
  embedder->table = {{"zz", {0, 1}}};
  auto cache = store(0.95f, 100, embedder);
  auto inner = std::make_shared<ScriptedChatModel>("m");
  SemanticCachedChatModel model(inner, cache);

  // The insert fails: the answer still comes back, with a warning.
  embedder->failing = true;
  // The lookup is skipped while the store is empty, so the failing embedder is first met at the
  // insert, after the model has replied.
  EXPECT_EQ(model.invoke(conversation({{Role::kUser, "q"}}), {}).message.text().empty(), false);
  EXPECT_EQ(cache->len(), 0u);
  // The lookup fails: the call fails, the model is not asked.
  embedder->failing = false;
  // Fills the store, which the next case needs: with an entry present, the lookup embeds the text
  // and its error reaches the caller.
  model.invoke(conversation({{Role::kUser, "q"}}), {});
  embedder->failing = true;
  try {
    model.invoke(conversation({{Role::kUser, "q"}}), {});
    ADD_FAILURE() << "no error";
  } catch (const core::Error& error) {
    EXPECT_STREQ(error.what(), "other: embed_query: boom");
  }
  EXPECT_EQ(inner->calls().size(), 2u);
  // The model fails: nothing stored.
  embedder->failing = false;
  inner->push_error(core::Error::other("down"));
  // The last user message "zz" maps to {0, 1}, similarity 0 to the stored "q", so the model is
  // asked. "other" is not in the table, gets {1, 0} like "q" and would have been a hit.
  EXPECT_THROW(model.invoke(conversation({{Role::kUser, "other"}, {Role::kUser, "zz"}}), {}), core::Error);
  EXPECT_EQ(cache->len(), 1u);
  // A hit, with its event.
  model.invoke(conversation({{Role::kUser, "q"}}), {});
  trace::TEST_replace_subscriber(nullptr);

  const std::vector<std::string> lines = recorded->lines();
  // The failed insert and the hit left these events; the failed lookup and the failed model call
  // reached the caller as errors instead.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "WARN tarnwick_cache::semantic semantic cache insert failed (non-fatal) error=other: embed_query: boom");
  EXPECT_TRUE(lines[1].starts_with("DEBUG tarnwick_cache::semantic semantic cache hit sim=1")) << lines[1];
  // 0.95 has no exact float; the nearest one, widened to double, prints as these digits.
  EXPECT_TRUE(lines[1].ends_with("threshold=0.949999988079071")) << lines[1];
}

TEST(SemanticCachedChatModel, StreamsPassThroughAndBatchesLookUpEachConversation) {
  auto embedder = std::make_shared<TableEmbeddings>();
  auto cache = store(0.95f, 100, embedder);
  auto inner = std::make_shared<ScriptedChatModel>("m");
  SemanticCachedChatModel model(inner, cache);
  auto stream = model.stream(conversation({{Role::kUser, "q"}}), {});
  while (stream->next()) {
  }
  EXPECT_EQ(cache->len(), 0u);
  EXPECT_EQ(embedder->calls(), 0);
  // The batch has to be handled in turn: the first conversation misses and stores its reply, and
  // the second then finds it at similarity 1. Run side by side, both could reach the model.
  model.batch({conversation({{Role::kUser, "q"}}), conversation({{Role::kUser, "q"}})}, {});
  EXPECT_EQ(inner->calls().size(), 1u);  // the second conversation is a hit
  EXPECT_EQ(cache->len(), 1u);
}

TEST(SemanticCache, ConcurrentLookupsInsertsAndClears) {
  auto cache = store(0.99f, 64);
  std::vector<std::thread> threads;
  // One slot per thread, so the counters need no lock; they are read after the joins.
  std::vector<int> wrong(6, 0);
  for (int thread_idx = 0; thread_idx < 6; ++thread_idx) {
    threads.emplace_back([&, thread_idx] {
      for (int round = 0; round < 300; ++round) {
        const float angle = static_cast<float>(thread_idx * 1000 + round);
        // One thread clears at rounds 99, 199 and 299, so inserts and searches meet a store being
        // emptied.
        if (thread_idx == 5 && round % 100 == 99) cache->clear();
        cache->insert_vector({std::cos(angle), std::sin(angle), 0, 0, 0, 0, 0, 0, 0, 1},
                             text_reply(std::to_string(thread_idx)));
        // Which entry is nearest depends on timing, so the result is dropped; the call is here to
        // run beside the writers.
        static_cast<void>(cache->nearest(Embedding{0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
        // The bound has to hold at any moment, not just at the end: 6 · 300 = 1800 inserts compete
        // for 64 places, and an insert that showed its entry before dropping the oldest could be
        // caught here.
        if (cache->len() > 64) ++wrong[thread_idx];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(6, 0));
  EXPECT_LE(cache->len(), 64u);
}

}  // namespace
}  // namespace tarnwick::cache
