/*
 * Checks the two steps that turn a reranking reply into ranked documents. The first parses the
 * body and takes index and score pairs from the array under a key the caller names; the second
 * uses those pairs to pick candidates and set their scores. The parser does not know how many
 * documents there are, so it checks form and number range, and the mapping step checks indexes
 * against the list. Failures differ to match: JsonError from the first, core::Error from the
 * second.
 */
#include "tarnwick/rerankers/rerank_reply.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "tarnwick/core/error.hpp"
#include "tarnwick/core/json.hpp"

namespace tarnwick::rerankers {
namespace {

std::vector<std::pair<std::size_t, float>> pairs_of(const std::vector<RerankHit>& hits) {
  std::vector<std::pair<std::size_t, float>> pairs;
  for (const RerankHit& hit : hits) pairs.emplace_back(hit.index, hit.relevance_score);
  return pairs;
}

TEST(RerankReply, ReadsHitsInReplyOrder) {
  struct Case {
    const char* body;
    std::vector<std::pair<std::size_t, float>> hits;
  };
  // White space around the object and either order of the two members are accepted. The last index
  // is the largest 64-bit value: the parser lets it through, and only the mapping step can find it
  // out of range.
  const Case cases[] = {
      {R"( {"results":[{"index":2,"relevance_score":0.75},{"relevance_score":1,"index":0}]} )",
       {{2, 0.75F}, {0, 1.0F}}},
      {R"({"results":[]})", {}},
      // Other members are skipped at both levels, whatever they hold.
      {R"({"id":"x","meta":{"results":[1]},"results":[{"index":1,"document":{"text":"t"},"relevance_score":-2e-3}],"usage":null})",
       {{1, -0.002F}}},
      {R"({"results":[{"index":18446744073709551615,"relevance_score":0.1}]})", {{18446744073709551615u, 0.1F}}},
  };
  for (const Case& test_case : cases) EXPECT_EQ(pairs_of(read_rerank_hits(test_case.body, "results")), test_case.hits);
  // The key is the caller's choice, so the same reader serves replies that list their hits under
  // "data".
  EXPECT_EQ(pairs_of(read_rerank_hits(R"({"data":[{"index":0,"relevance_score":0.5}]})", "data")),
            (std::vector<std::pair<std::size_t, float>>{{0, 0.5F}}));
}

TEST(RerankReply, RefusesWhatIsNotAReply) {
  // Near misses of a valid reply. An index written 1.0 is refused although its value is whole, and
  // 18446744073709551616 is one past the 64-bit range. A score of 1e39 would fit a double but not
  // a float, whose largest value is about 3.4e38. A repeated key is refused even when both values
  // agree.
  const char* bodies[] = {
      "",
      "[]",
      R"({})",
      R"({"data":[]})",  // Voyage's key where "results" is wanted
      R"({"results":[],"results":[]})",
      R"({"results":{}})",
      R"({"results":[{"index":0}]})",
      R"({"results":[{"relevance_score":0.5}]})",
      R"({"results":[{"index":0,"index":1,"relevance_score":0.5}]})",
      R"({"results":[{"index":0,"relevance_score":0.5,"relevance_score":0.5}]})",
      R"({"results":[{"index":1.0,"relevance_score":0.5}]})",
      R"({"results":[{"index":-1,"relevance_score":0.5}]})",
      R"({"results":[{"index":"0","relevance_score":0.5}]})",
      R"({"results":[{"index":0,"relevance_score":"0.5"}]})",
      R"({"results":[{"index":0,"relevance_score":1e39}]})",
      R"({"results":[{"index":18446744073709551616,"relevance_score":0.5}]})",
      R"({"results":[]} x)",
      R"({"results":[{"index":0,"relevance_score":0.5})",
  };
  for (const char* body : bodies) EXPECT_THROW(read_rerank_hits(body, "results"), core::JsonError) << body;
}

// A reply is refused exactly when the full JSON reader refuses its text: the
// members the hit reader has no use for are checked as that reader would.
TEST(RerankReply, RefusesExactlyTheTextsTheFullReaderRefuses) {
  // These 129 nested arrays sit inside the reply object, which adds a level; the last body has
  // 128. The test states no limit itself, only that both readers stop at the same depth.
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  // Each body holds a well-formed "results" list, so the odd part elsewhere is the only ground for
  // refusal; otherwise the hit reader could refuse a text that the full reader takes. The two
  // bodies with stray bytes are ordinary literals, because a raw literal would keep \xff as four
  // characters.
  const std::string bodies[] = {
      R"({"results":[],"x":5e552})",
      R"({"results":[],"x":-5e552})",
      R"({"results":[],"x":1e308,"y":-0.0,"z":123456789012345678901234567890})",
      R"({"results":[{"index":0,"relevance_score":0.5,"extra":5e552}]})",
      R"({"\ud800":1,"results":[]})",
      R"({"results":[{"\udc00":1,"index":0,"relevance_score":0.5}]})",
      R"({"results":[],"x":"\ud800"})",
      R"({"results":[],"x":{"\ud800x":1}})",
      R"({"results":[],"x":"\ud83d\ude00","\ud83d\ude00":[]})",
      "{\"results\":[],\"x\":\"\xff\"}",
      "{\"results\":[],\"\xc3\":1}",
      R"({"results":[],"x":)" + deep + "}",
      R"({"results":[],"x":)" + std::string(128, '[') + std::string(128, ']') + "}",
  };
  for (const std::string& body : bodies) {
    bool is_tree = true;
    try {
      (void)core::parse_json(body);
    } catch (const core::JsonError&) {
      is_tree = false;
    }
    bool is_reply = true;
    try {
      (void)read_rerank_hits(body, "results");
    } catch (const core::JsonError&) {
      is_reply = false;
    }
    // Only agreement is checked, so a change to the full reader's rules must be matched in the hit
    // reader. An exception other than JsonError is not caught above and fails the test.
    EXPECT_EQ(is_reply, is_tree) << body;
  }
}

TEST(RerankReply, MapsHitsBackToTheDocuments) {
  std::vector<core::Document> docs(3);
  for (std::size_t doc_idx = 0; doc_idx < docs.size(); ++doc_idx) {
    docs[doc_idx].content = "doc " + std::to_string(doc_idx);
    docs[doc_idx].id = "id-" + std::to_string(doc_idx);
    docs[doc_idx].metadata["n"] = core::BoxedJson(core::Json(doc_idx));
    // A score no hit uses, so one left over from the input would show in the result.
    docs[doc_idx].score = -1.0F;
  }
  // Document 1 is named by no hit and must be missing from the result, which follows the order of
  // the hits and not that of the documents.
  const RerankHit hits[] = {{2, 0.9F}, {0, 0.1F}};
  const std::vector<core::Document> ranked = ranked_documents(docs, hits, "jina");
  ASSERT_EQ(ranked.size(), 2u);
  core::Document expected = docs[2];
  expected.score = 0.9F;
  EXPECT_EQ(ranked[0], expected);
  expected = docs[0];
  expected.score = 0.1F;
  EXPECT_EQ(ranked[1], expected);

  struct Case {
    std::vector<RerankHit> hits;
    const char* error;
  };
  // Both lists begin with a valid hit, so one bad entry later on fails the whole call. In the
  // second, the two uses of index 2 are not neighbours, so comparing each hit with the one before
  // would miss the repeat.
  const Case cases[] = {
      {{{0, 0.5F}, {5, 0.4F}}, "other: jina decode: result index 5 out of range for 3 documents"},
      {{{2, 0.5F}, {0, 0.4F}, {2, 0.3F}}, "other: jina decode: result index 2 given twice"},
  };
  for (const Case& test_case : cases) {
    try {
      ranked_documents(docs, test_case.hits, "jina");
      ADD_FAILURE() << test_case.error;
    } catch (const core::Error& error) {
      EXPECT_EQ(error.kind(), core::ErrorKind::kOther);
      EXPECT_STREQ(error.what(), test_case.error);
    }
  }
}

}  // namespace
}  // namespace tarnwick::rerankers
