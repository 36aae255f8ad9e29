#include "tarnwick/cache/cached_embeddings.hpp"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sample_responses.hpp"
#include "support/scripted_embeddings.hpp"
#include "tarnwick/cache/embedding_cache.hpp"
#include "tarnwick/cache/keys.hpp"
#include "tarnwick/core/error.hpp"

namespace tarnwick::cache {
namespace {

using core::Embedding;
using tarnwick::testing::ScriptedEmbeddings;
using testing::error_text;

// A memory cache that records every operation ("get <key>", "put <key>")
// and fails lookups or stores on demand.
class RecordingCache final : public EmbeddingCache {
 public:
  bool fail_get = false;
  int fail_put_after = -1;  // the number of stores that succeed first; -1: all do

  std::vector<std::string> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  std::optional<Embedding> peek(std::string_view key) { return inner_.get(key); }
  void seed(std::string_view key, Embedding vector) { inner_.put(key, std::move(vector)); }

 private:
  std::optional<Embedding> do_get(std::string_view key) override {
    record("get " + std::string(key));
    if (fail_get) throw core::Error::other("database is locked");
    return inner_.get(key);
  }
  void do_put(std::string_view key, Embedding vector) override {
    record("put " + std::string(key));
    if (fail_put_after == 0) throw core::Error::other("disk I/O error");
    if (fail_put_after > 0) --fail_put_after;
    inner_.put(key, std::move(vector));
  }
  void do_invalidate(std::string_view key) override { inner_.invalidate(key); }
  void do_clear() override { inner_.clear(); }
  void record(std::string line) {
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(line));
  }

  std::mutex mutex_;
  std::vector<std::string> log_;
  MemoryEmbeddingCache inner_{100, std::nullopt};
};

// Answers every batch with one vector too few.
class ShortEmbeddings final : public core::Embeddings {
 public:
  std::string_view name() const override { return "short"; }
  std::size_t dimensions() const override { return 1; }

 private:
  Embedding do_embed_query(std::string_view) override { return {1}; }
  std::vector<Embedding> do_embed_documents(std::span<const std::string> texts) override {
    return std::vector<Embedding>(texts.size() - 1, Embedding{1});
  }
};

// The key of a document of `text` under an embedder named "e" of width 3 (or
// `dimensions`), and of a query.
std::string key(std::string_view text, std::size_t dimensions = 3) {
  return embedding_cache_key("e", EmbeddingInput::kDocument, dimensions, text);
}
std::string query_key(std::string_view text, std::size_t dimensions = 3) {
  return embedding_cache_key("e", EmbeddingInput::kQuery, dimensions, text);
}

TEST(CachedEmbeddings, SendsOnlyTheMissesInOneCallAndKeepsInputOrder) {
  auto inner = std::make_shared<ScriptedEmbeddings>("e", 3);
  auto cache = std::make_shared<RecordingCache>();
  CachedEmbeddings cached(inner, cache);
  EXPECT_EQ(cached.embed_documents(std::vector<std::string>{}), std::vector<Embedding>{});
  EXPECT_TRUE(cache->log().empty());
  EXPECT_TRUE(inner->calls().empty());

  // a, b, a, none cached: one call with all three, three stores in order.
  const auto first = cached.embed_documents(std::vector<std::string>{"a", "bb", "a"});
  EXPECT_EQ(first, (std::vector<Embedding>{inner->vector_for("a"), inner->vector_for("bb"), inner->vector_for("a")}));
  ASSERT_EQ(inner->calls().size(), 1u);
  EXPECT_EQ(inner->calls()[0].texts, (std::vector<std::string>{"a", "bb", "a"}));
  EXPECT_EQ(cache->log(), (std::vector<std::string>{"get " + key("a"), "get " + key("bb"), "get " + key("a"),
                                                    "put " + key("a"), "put " + key("bb"), "put " + key("a")}));

  // c not cached, a cached (with a vector of another length than the
  // embedder's): c, a, c sends c, c and returns the stored a as stored.
  cache->seed(key("a"), {9});
  const auto second = cached.embed_documents(std::vector<std::string>{"ccc", "a", "ccc"});
  EXPECT_EQ(second, (std::vector<Embedding>{inner->vector_for("ccc"), {9}, inner->vector_for("ccc")}));
  EXPECT_EQ(inner->calls()[1].texts, (std::vector<std::string>{"ccc", "ccc"}));
  // All cached: the embedder is not asked.
  cached.embed_documents(std::vector<std::string>{"a", "ccc"});
  EXPECT_EQ(inner->calls().size(), 2u);
  // A query of a text held as a document is a miss of its own, and the
  // other way round: services embed the two differently.
  cached.embed_query("bb");
  EXPECT_EQ(inner->calls().size(), 3u);
  EXPECT_TRUE(cache->peek(query_key("bb")));
  cached.embed_query("bb");
  EXPECT_EQ(inner->calls().size(), 3u);
}

TEST(CachedEmbeddings, KeysUseTheNameRecordedAtConstruction) {
  auto cache = std::make_shared<RecordingCache>();
  auto first = std::make_shared<ScriptedEmbeddings>("e", 2, 10);
  CachedEmbeddings over_first(first, cache);
  first->set_name("renamed");
  first->set_dimensions(5);
  EXPECT_EQ(over_first.name(), "e");
  over_first.embed_query("t");
  EXPECT_TRUE(cache->peek(query_key("t", 2)));

  // Same name and width, same cache: shared. Another name or another width:
  // entries of their own.
  auto same = std::make_shared<ScriptedEmbeddings>("e", 2, 20);
  EXPECT_EQ(CachedEmbeddings(same, cache).embed_query("t"), first->vector_for("t"));
  EXPECT_TRUE(same->calls().empty());
  auto other = std::make_shared<ScriptedEmbeddings>("f", 2, 30);
  EXPECT_EQ(CachedEmbeddings(other, cache).embed_query("t"), other->vector_for("t"));
  EXPECT_EQ(CachedEmbeddings(other, cache).dimensions(), 2u);
  auto wider = std::make_shared<ScriptedEmbeddings>("e", 8, 40);
  EXPECT_EQ(CachedEmbeddings(wider, cache).embed_query("t"), wider->vector_for("t"));
}

TEST(CachedEmbeddings, EveryFailureFailsTheCall) {
  auto inner = std::make_shared<ScriptedEmbeddings>("e", 3);
  auto cache = std::make_shared<RecordingCache>();
  CachedEmbeddings cached(inner, cache);

  cache->fail_get = true;
  EXPECT_EQ(error_text([&] { cached.embed_query("x"); }), "other: database is locked");
  EXPECT_EQ(error_text([&] { cached.embed_documents(std::vector<std::string>{"x", "y"}); }),
            "other: database is locked");
  EXPECT_TRUE(inner->calls().empty());
  EXPECT_EQ(cache->log().size(), 2u);  // the second text was never looked up
  cache->fail_get = false;

  // A store fails after the embedder answered: the call fails, the vector
  // is lost and the next call embeds again. Stores before it stay.
  cache->fail_put_after = 1;
  EXPECT_EQ(error_text([&] { cached.embed_documents(std::vector<std::string>{"x", "y", "z"}); }),
            "other: disk I/O error");
  EXPECT_TRUE(cache->peek(key("x")));
  EXPECT_FALSE(cache->peek(key("y")));
  EXPECT_FALSE(cache->peek(key("z")));
  cache->fail_put_after = -1;
  cached.embed_documents(std::vector<std::string>{"y"});
  EXPECT_EQ(inner->calls().size(), 2u);

  inner->push_error(core::Error::other("embed_query: down"));
  EXPECT_EQ(error_text([&] { cached.embed_query("w"); }), "other: embed_query: down");
  EXPECT_FALSE(cache->peek(query_key("w")));

  auto short_cache = std::make_shared<RecordingCache>();
  CachedEmbeddings short_by_one(std::make_shared<ShortEmbeddings>(), short_cache);
  EXPECT_EQ(error_text([&] { short_by_one.embed_documents(std::vector<std::string>{"a", "b", "c"}); }),
            "other: CachedEmbeddings: inner returned 2 embeddings for 3 texts");
  EXPECT_EQ(short_cache->log().size(), 3u);  // three lookups, no store
}

}  // namespace
}  // namespace tarnwick::cache
