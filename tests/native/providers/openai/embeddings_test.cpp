/*
 * Checks how an embeddings reply becomes a list of float vectors, ordered by each entry's index
 * and not by arrival, and which replies are refused with an error instead.
 */
#include "tarnwick/providers/openai/embeddings.hpp"

#include "tarnwick/core/error.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <vector>

namespace tarnwick::providers::openai {
namespace {

using core::Json;

TEST(OpenAIEmbeddingsReply, PlacesVectorsByTheirIndex) {
  const Json reply = Json::parse(R"({"data": [
      {"index": 1, "embedding": [1, 0.5, null, -2.5e-1, "x"]},
      {"index": 0, "embedding": [0.1]},
      {"index": 2, "embedding": []}]})");
  const std::vector<core::Embedding> vectors = OpenAIEmbeddings::parse_reply(reply);
  // The null and the "x" are skipped and not read as zero, so the five items of index 1 give three
  // floats. An empty embedding stays in place as an empty vector.
  const std::vector<core::Embedding> expected = {{0.1F}, {1.0F, 0.5F, -0.25F}, {}};
  EXPECT_EQ(vectors, expected);
  EXPECT_TRUE(OpenAIEmbeddings::parse_reply(Json::parse(R"({"data":[]})")).empty());
}

TEST(OpenAIEmbeddingsReply, RefusesRepliesWithoutVectors) {
  struct Case {
    const char* reply;
    const char* error;
  };
  // One bad entry refuses the whole reply, even after a good one. 1e39 fits a double but exceeds
  // the largest 32-bit float, about 3.4e38, so it is an error and does not become infinity.
  const Case cases[] = {
      {"[]", "provider error: embeddings: missing `data`"},
      {R"({"data":{}})", "provider error: embeddings: missing `data`"},
      {R"({"data":[{"embedding":[1]},{"vector":[1]}]})", "provider error: embeddings: missing `embedding`"},
      {R"({"data":[3]})", "provider error: embeddings: missing `embedding`"},
      {R"({"data":[{"embedding":"1,2"}]})", "provider error: embeddings: missing `embedding`"},
      {R"({"data":[{"embedding":[1,1e39]}]})",
       "provider error: embeddings: value 1e+39 is beyond the range of a 32-bit float"},
  };
  for (const Case& test_case : cases) {
    try {
      OpenAIEmbeddings::parse_reply(Json::parse(test_case.reply));
      ADD_FAILURE() << test_case.reply;
    } catch (const core::Error& error) {
      EXPECT_STREQ(error.what(), test_case.error);
    }
  }
}

}  // namespace
}  // namespace tarnwick::providers::openai
