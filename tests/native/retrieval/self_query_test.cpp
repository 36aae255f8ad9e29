/*
 * Tests how a model's JSON answer is turned into a search text and a metadata filter. Only scalar
 * values under declared attribute names get into the filter; other entries are left out, and the
 * trace recorder shows which of them were reported.
 */
#include "tarnwick/retrieval/self_query.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/trace_recorder.hpp"

namespace tarnwick::retrieval {
namespace {

const std::vector<SelfQueryAttribute> kAttributes = {{"year", "Publication year", "integer"},
                                                     {"genre", "Book genre", "string"}};

TEST(SelfQueryAnswer, KeepsDeclaredScalarsAndReportsTheRest) {
  testing::TraceRecorder recorder;
  // One entry per outcome: a usable scalar, a null for a declared name, and three undeclared
  // names. "genre2" shows that names must match in full, since "genre" is declared.
  const core::Json answer = nlohmann::json::parse(R"({"query": "thrillers", "filter": {
      "year": 2019, "genre": null, "tenant": "acme", "$or": [1], "genre2": {"$ne": 1}}})");
  const SelfQueryExtraction extraction = read_self_query_answer(answer, kAttributes);
  EXPECT_EQ(extraction.query, "thrillers");
  ASSERT_EQ(extraction.filter.size(), 1u);
  EXPECT_EQ(*extraction.filter.at("year"), 2019);
  // Keys in byte order; the null is dropped without a word.
  EXPECT_EQ(recorder.lines_of("tarnwick_retrieval::self_query"),
            (std::vector<std::string>{
                "WARN tarnwick_retrieval::self_query filter entry dropped: not a declared attribute key=$or",
                "WARN tarnwick_retrieval::self_query filter entry dropped: not a declared attribute key=genre2",
                "WARN tarnwick_retrieval::self_query filter entry dropped: not a declared attribute key=tenant",
            }));
}

TEST(SelfQueryAnswer, NestedValuesOfDeclaredAttributesAreDropped) {
  testing::TraceRecorder recorder;
  // Both names are declared, but an object and an array are not scalars, so each is dropped with a
  // warning. The query is a number rather than a string and reads as empty text.
  const core::Json answer =
      nlohmann::json::parse(R"({"filter": {"year": {"$gt": 2000}, "genre": ["a", "b"]}, "query": 3})");
  const SelfQueryExtraction extraction = read_self_query_answer(answer, kAttributes);
  EXPECT_EQ(extraction.query, "");
  EXPECT_TRUE(extraction.filter.empty());
  EXPECT_EQ(recorder.lines_of("tarnwick_retrieval::self_query").size(), 2u);
}

}  // namespace
}  // namespace tarnwick::retrieval
