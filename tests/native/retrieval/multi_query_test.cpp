/*
 * Tests the fan-out of one query into several model-written phrasings: how many are searched, how
 * many run at once, and how the hits are merged. A scripted chat model supplies one phrasing per
 * reply line, the retriever sends those (and, if asked, the query itself) to a stub base
 * retriever, and the test reads back both the merged hits and what the stub recorded. A model
 * reply or error has to be queued before retrieve is called. The last test runs the HyDE retriever
 * over the same documents to check that both merge duplicates alike.
 */
#include "tarnwick/retrieval/multi_query.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/scripted_chat_model.hpp"
#include "support/trace_recorder.hpp"
#include "tarnwick/cache/keys.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/retrieval/hyde.hpp"

namespace tarnwick::retrieval {
namespace {

using namespace std::chrono_literals;

// Answers each query with one document named after it, after a short pause
// that lets other branches pile up; records the queries and the most
// searches it saw at once.
class BranchRecorder final : public Retriever {
 public:
  std::atomic<int> in_flight{0};
  std::atomic<int> most_in_flight{0};

  std::vector<std::string> queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
  }

 private:
  std::vector<core::Document> do_retrieve(std::string_view query, std::size_t) override {
    const int now = ++in_flight;
    // Raises the maximum without a lock. A failed exchange reloads seen with the current maximum,
    // so the loop ends either when this thread has stored its count or when another thread has
    // already stored one at least as high.
    int seen = most_in_flight.load();
    while (now > seen && !most_in_flight.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(2ms);
    {
      // Branches run on several threads, so the shared list is guarded. The lock is taken only
      // after the sleep; holding it during the pause would make the branches wait for each other.
      std::lock_guard lock(mutex_);
      queries_.emplace_back(query);
    }
    --in_flight;
    core::Document document;
    document.content = std::string(query);
    return {document};
  }

  mutable std::mutex mutex_;
  std::vector<std::string> queries_;
};

// Lines are numbered from 0, so numbered_lines(500) ends with "phrasing 499".
std::string numbered_lines(int count) {
  std::string reply;
  for (int line_idx = 0; line_idx < count; ++line_idx) reply += "phrasing " + std::to_string(line_idx) + "\n";
  return reply;
}

TEST(MultiQueryRetriever, AFloodOfPhrasingsIsCappedAndRunsEightAtATime) {
  testing::TraceRecorder recorder;
  auto model = std::make_shared<testing::ScriptedChatModel>();
  model->push_reply_text(numbered_lines(500));
  auto base = std::make_shared<BranchRecorder>();
  MultiQueryRetriever retriever(base, model, 3, true, "sys");

  const std::vector<core::Document> hits = retriever.retrieve("q", 1000);

  // The query and 4 x 3 phrasings, nothing more.
  const std::vector<std::string> queries = base->queries();
  EXPECT_EQ(queries.size(), 13u);
  // Each stub document carries its own query as content, so no two hits merge and the number of
  // hits equals the number of searches. The limit of 1000 is far above 13 and cuts nothing.
  EXPECT_EQ(hits.size(), 13u);
  // Numbering starts at 0, so "phrasing 11" is the twelfth and last one kept and "phrasing 12" the
  // first one dropped. That leaves 500 - 12 = 488 for the warning.
  EXPECT_EQ(std::count(queries.begin(), queries.end(), "phrasing 11"), 1);
  EXPECT_EQ(std::count(queries.begin(), queries.end(), "phrasing 12"), 0);
  EXPECT_LE(base->most_in_flight.load(), static_cast<int>(MultiQueryRetriever::kBranchesInFlight));
  EXPECT_EQ(recorder.lines_of("tarnwick_retrieval::multi_query"),
            std::vector<std::string>{"WARN tarnwick_retrieval::multi_query phrasings beyond the cap dropped kept=12 "
                                     "dropped=488"});
}

TEST(MultiQueryRetriever, WithoutTheOriginalTheCapStillHolds) {
  auto model = std::make_shared<testing::ScriptedChatModel>();
  model->push_reply_text(numbered_lines(9));
  auto base = std::make_shared<BranchRecorder>();
  MultiQueryRetriever retriever(base, model, 0, false, "sys");
  EXPECT_EQ(retriever.retrieve("q", 10).size(), 4u);  // 0 variations asks for 1: cap 4
  // Nine phrasings are cut to four and the query adds no fifth search, because the retriever was
  // built with false for the original.
  EXPECT_EQ(base->queries().size(), 4u);
}

TEST(MultiQueryRetriever, ADroppedModelFailureIsReportedAndTheQuerySearchedAlone) {
  testing::TraceRecorder recorder;
  auto model = std::make_shared<testing::ScriptedChatModel>();
  model->push_error(core::Error::provider("boom"));
  auto base = std::make_shared<BranchRecorder>();
  MultiQueryRetriever retriever(base, model, 4, false, "sys");
  // The original is switched off here too, yet "q" is still searched: with no phrasings there
  // would be nothing else to search.
  const std::vector<core::Document> hits = retriever.retrieve("q", 4);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].content, "q");
  EXPECT_EQ(recorder.lines_of("tarnwick_retrieval::multi_query"),
            std::vector<std::string>{"WARN tarnwick_retrieval::multi_query phrasing failed, searching the query "
                                     "alone error=other: multi_query llm: provider error: boom"});
}

TEST(MultiQueryRetriever, NoWarningWhenEverythingFits) {
  testing::TraceRecorder recorder;
  auto model = std::make_shared<testing::ScriptedChatModel>();
  // Sixteen lines meet the cap of 4 x 4 exactly, the largest reply that loses nothing. With the
  // query added, 17 searches give 17 hits.
  model->push_reply_text(numbered_lines(16));
  MultiQueryRetriever retriever(std::make_shared<BranchRecorder>(), model, 4, true, "sys");
  EXPECT_EQ(retriever.retrieve("q", 100).size(), 17u);
  EXPECT_TRUE(recorder.lines_of("tarnwick_retrieval::multi_query").empty());
}

// Answers every query with the same documents.
class FixedRetriever final : public Retriever {
 public:
  explicit FixedRetriever(std::vector<core::Document> documents) : documents_(std::move(documents)) {}

 private:
  // Ignores both the query and the limit, so any shortening of the result comes from the retriever
  // under test.
  std::vector<core::Document> do_retrieve(std::string_view, std::size_t) override { return documents_; }
  std::vector<core::Document> documents_;
};

core::Document document_of(std::string content, std::optional<std::string> id, float score = 0.5f) {
  core::Document document;
  document.content = std::move(content);
  document.id = std::move(id);
  document.score = score;
  return document;
}

// An id never merges with an id-less document, whatever its text: not with
// its content (HyDE), not with its content's digest (multi-query).
TEST(ModelDrivenRetrievers, DuplicateKeysKeepIdsApartFromContents) {
  // The digest of the first document's text serves below as the id of "third", which would collide
  // if ids and content digests shared one key space.
  const std::string digest = cache::content_digest("plain");
  auto base = std::make_shared<FixedRetriever>(std::vector<core::Document>{
      document_of("plain", std::nullopt), document_of("other", "plain"), document_of("third", digest),
      document_of("plain", std::nullopt), document_of("again", "plain"), document_of("", "")});

  auto model = std::make_shared<testing::ScriptedChatModel>();
  model->push_reply_text("passage");
  HydeRetriever hyde(base, model, true, "sys");
  std::vector<std::string> contents;
  for (const core::Document& hit : hyde.retrieve("q", 10)) contents.push_back(hit.content);
  // Six documents fold to four. The second id-less "plain" repeats the first, and "again" shares
  // the id "plain" with "other", so the earlier one stays in both cases. The last document, with
  // an empty id and empty text, is kept as an entry of its own.
  EXPECT_EQ(contents, (std::vector<std::string>{"plain", "other", "third", ""}));

  model->push_reply_text("one\ntwo");
  MultiQueryRetriever multi_query(base, model, 2, true, "sys");
  contents.clear();
  // Three searches (the query, "one" and "two") return the same six documents each, and the 18
  // hits fold to the same four.
  for (const core::Document& hit : multi_query.retrieve("q", 10)) contents.push_back(hit.content);
  EXPECT_EQ(contents, (std::vector<std::string>{"plain", "other", "third", ""}));
}

}  // namespace
}  // namespace tarnwick::retrieval
