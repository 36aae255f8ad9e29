/*
 * Checks how CachedChatModel sits between a caller and an inner model: invoke looks the request up
 * under its chat key, asks the model on a miss and stores the answer. The tests count what reaches
 * the scripted model and read the cache next to it, so a hit shows up as a call that was not
 * recorded. FailingCache stands in where a lookup or a store has to throw. The two failures are
 * held to different rules: a failed lookup ends the call, a failed store is traced and the answer
 * still returned.
 */
#include "tarnwick/cache/cached_model.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scripted_chat_model.hpp"
#include "support/trace_recorder.hpp"
#include "tarnwick/cache/backend.hpp"
#include "tarnwick/cache/keys.hpp"

namespace tarnwick::cache {
namespace {

using core::ChatOptions;
using tarnwick::testing::ask;
using tarnwick::testing::ScriptedChatModel;

// A cache whose lookups or stores fail on demand, over a memory cache.
class FailingCache final : public Cache {
 public:
  bool fail_get = false;
  bool fail_put = false;
  // Counts attempted stores, failed ones included, because it goes up before the throw. A test can
  // thus tell a store that failed from one that was never tried.
  int puts = 0;

 private:
  std::optional<core::ChatResponse> do_get(std::string_view key) override {
    // Throws before the inner cache is touched, so a failed lookup is an error and never looks
    // like a miss (an empty optional).
    if (fail_get) throw core::Error::other("database is locked");
    return inner_.get(key);
  }
  void do_put(std::string_view key, core::ChatResponse response) override {
    ++puts;
    if (fail_put) throw core::Error::other("disk I/O error");
    inner_.put(key, std::move(response));
  }
  void do_invalidate(std::string_view key) override { inner_.invalidate(key); }
  void do_clear() override { inner_.clear(); }

  MemoryCache inner_{100};
};

TEST(CachedChatModel, SecondIdenticalCallIsAnsweredFromTheCacheWithTheFirstUsage) {
  auto inner = std::make_shared<ScriptedChatModel>("gpt");
  core::ChatResponse first = tarnwick::testing::text_reply("answer", "gpt-2024");
  // Distinct numbers in the five usage fields: the comparison with the cached reply would notice a
  // field that was dropped or swapped on the way through the cache.
  first.usage = {10, 5, 15, 1, 2};
  inner->push_reply(first);
  auto model = std::make_shared<CachedChatModel>(inner, std::make_shared<MemoryCache>(10));

  EXPECT_EQ(model->invoke(ask("q"), {}), first);
  // The script holds one reply, so a second trip to the model could not be relied on to return
  // this one; the call count below settles that the cache answered.
  EXPECT_EQ(model->invoke(ask("q"), {}), first);
  EXPECT_EQ(inner->calls().size(), 1u);
  EXPECT_EQ(model->name(), "gpt");
}

TEST(CachedChatModel, ADifferentOptionOrModelNameMisses) {
  auto cache = std::make_shared<MemoryCache>(10);
  auto inner = std::make_shared<ScriptedChatModel>("a");
  CachedChatModel model(inner, cache);
  ChatOptions warm;
  warm.temperature = 0.5f;
  model.invoke(ask("q"), {});
  model.invoke(ask("q"), warm);
  // The same question with temperature absent and then 0.5 makes two keys, hence two calls.
  EXPECT_EQ(inner->calls().size(), 2u);

  // Another model of another name over the same cache: its own entries.
  auto other = std::make_shared<ScriptedChatModel>("b");
  CachedChatModel(other, cache).invoke(ask("q"), {});
  EXPECT_EQ(other->calls().size(), 1u);
  // Of the same name: the entries are shared.
  auto same = std::make_shared<ScriptedChatModel>("a");
  CachedChatModel(same, cache).invoke(ask("q"), {});
  // Zero calls: the entry written through the model named "a" above answers here, although this is
  // a different model object. Models that share a cache need names that differ if their answers
  // do.
  EXPECT_EQ(same->calls().size(), 0u);
}

TEST(CachedChatModel, StreamsPassStraightThrough) {
  auto inner = std::make_shared<ScriptedChatModel>();
  auto cache = std::make_shared<MemoryCache>(10);
  CachedChatModel model(inner, cache);
  // Puts the same question in the cache first, so a stream served from the cache would leave
  // stream_calls() empty.
  model.invoke(ask("q"), {});
  auto stream = model.stream(ask("q"), {});
  // Drains the stream to its end, so the cache is examined after whatever happens on completion.
  while (stream->next()) {
  }
  EXPECT_EQ(inner->stream_calls().size(), 1u);
  EXPECT_EQ(cache->entry_count(), 1u);
}

TEST(CachedChatModel, AFailedModelCallStoresNothing) {
  auto inner = std::make_shared<ScriptedChatModel>();
  inner->push_error(core::Error::provider("503 unavailable"));
  auto cache = std::make_shared<MemoryCache>(10);
  CachedChatModel model(inner, cache);
  // The inner handler checks the message and then rethrows; without the rethrow EXPECT_THROW would
  // see no exception and fail.
  EXPECT_THROW(
      {
        try {
          model.invoke(ask("q"), {});
        } catch (const core::Error& error) {
          EXPECT_STREQ(error.what(), "provider error: 503 unavailable");
          throw;
        }
      },
      core::Error);
  EXPECT_EQ(cache->entry_count(), 0u);
  model.invoke(ask("q"), {});
  // The failed call is recorded too: one that threw plus one that answered makes 2. Had the
  // failure left an entry, the second invoke would have stopped at the cache.
  EXPECT_EQ(inner->calls().size(), 2u);
}

TEST(CachedChatModel, AFailedLookupFailsTheCallWithoutAskingTheModel) {
  auto inner = std::make_shared<ScriptedChatModel>();
  auto cache = std::make_shared<FailingCache>();
  cache->fail_get = true;
  CachedChatModel model(inner, cache);
  try {
    model.invoke(ask("q"), {});
    // FAIL() leaves the test by returning, so it does not land in the handler below.
    FAIL() << "the lookup failure was swallowed";
  } catch (const core::Error& error) {
    EXPECT_STREQ(error.what(), "other: database is locked");
  }
  EXPECT_EQ(inner->calls().size(), 0u);
}

TEST(CachedChatModel, AFailedStoreStillReturnsTheFreshResponse) {
  auto inner = std::make_shared<ScriptedChatModel>();
  inner->push_reply_text("fresh");
  auto cache = std::make_shared<FailingCache>();
  cache->fail_put = true;
  CachedChatModel model(inner, cache);
  // CachedEmbeddings differs here: there a failed store fails the whole call.
  EXPECT_EQ(model.invoke(ask("q"), {}).message.text(), "fresh");
  EXPECT_EQ(cache->puts, 1);
}

TEST(CachedChatModel, TracesTheMissThenTheHitWithTheKeyPrefixAndAFailedStoreAsAWarning) {
  // Has to exist before the first invoke, or the miss line would not be captured.
  tarnwick::testing::TraceRecorder recorder;
  auto inner = std::make_shared<ScriptedChatModel>("gpt");
  CachedChatModel model(inner, std::make_shared<MemoryCache>(10));
  model.invoke(ask("q"), {});
  model.invoke(ask("q"), {});
  // The trace lines carry the first 16 of the key's 64 characters.
  const std::string prefix = chat_cache_key("gpt", ask("q"), {}).substr(0, 16);
  EXPECT_EQ(recorder.lines_of("tarnwick_cache::cached_model"),
            (std::vector<std::string>{
                "DEBUG tarnwick_cache::cached_model cache miss \u2014 calling upstream key=" + prefix,
                "TRACE tarnwick_cache::cached_model cache hit key=" + prefix}));

  auto failing = std::make_shared<FailingCache>();
  failing->fail_put = true;
  CachedChatModel failing_model(inner, failing);
  failing_model.invoke(ask("q"), {});
  // The recorder still holds the earlier lines, so the newest one is taken. This call misses
  // because the failing cache starts empty, although the same model answered "q" before.
  EXPECT_EQ(recorder.lines_of("tarnwick_cache::cached_model").back(),
            "WARN tarnwick_cache::cached_model cache put failed (non-fatal) error=other: disk I/O error");
}

TEST(CachedChatModel, BatchLooksUpAndStoresEachConversation) {
  auto inner = std::make_shared<ScriptedChatModel>();
  auto cache = std::make_shared<MemoryCache>(10);
  CachedChatModel model(inner, cache);
  model.invoke(ask("one"), {});
  // "one" is already cached and appears twice, so of three conversations just "two" goes to the
  // model: 1 call from the invoke plus 1 from the batch gives the 2 expected below.
  std::vector<core::ChatResponse> responses = model.batch({ask("one"), ask("two"), ask("one")}, {});
  ASSERT_EQ(responses.size(), 3u);
  EXPECT_EQ(responses[1].message.text(), "echo: two");
  EXPECT_EQ(inner->calls().size(), 2u);
  // "scripted" is the name a ScriptedChatModel has when built without one, and so the identity in
  // the key.
  EXPECT_EQ(cache->get(chat_cache_key("scripted", ask("two"), {}))->message.text(), "echo: two");
}

}  // namespace
}  // namespace tarnwick::cache
