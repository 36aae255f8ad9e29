/*
 * Checks the two halves of the embeddings client that need no server: the body built for a batch
 * of texts and the reading of a reply into vectors. The request test starts from config, and the
 * reply test calls the static parse_reply directly. Errors are compared by their full text, so
 * rewording a message means changing the case that expects it.
 */
#include "tarnwick/providers/gemini/embeddings.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tarnwick::providers::gemini {
namespace {

using core::Json;

GeminiEmbeddingsConfig config(std::string model) {
  GeminiEmbeddingsConfig settings;
  settings.api_key = "k";
  settings.model = std::move(model);
  settings.base_url = "http://127.0.0.1:1";
  settings.dimensions = 768;
  return settings;
}

TEST(GeminiEmbeddingsRequest, NamesTheModelResourceAndEveryText) {
  GeminiEmbeddingsConfig settings = config("text-embedding-004");
  // This value is sent with each text. The 768 in dimensions is a separate setting and does not
  // reach the body.
  settings.output_dimensionality = 256;
  const GeminiEmbeddings embeddings(settings);
  EXPECT_EQ(embeddings.resource_name(), "models/text-embedding-004");
  EXPECT_EQ(embeddings.name(), "text-embedding-004");
  // The empty text still gets an entry of its own, which keeps the entries lined up with the
  // texts.
  const std::vector<std::string> texts = {"a", ""};
  EXPECT_EQ(core::to_json_text(embeddings.build_request(texts, "RETRIEVAL_DOCUMENT")),
            R"({"requests":[{"content":{"parts":[{"text":"a"}]},"model":"models/text-embedding-004",)"
            R"("output_dimensionality":256,"task_type":"RETRIEVAL_DOCUMENT"},)"
            R"({"content":{"parts":[{"text":""}]},"model":"models/text-embedding-004",)"
            R"("output_dimensionality":256,"task_type":"RETRIEVAL_DOCUMENT"}]})");

  // A model that already starts with "models/" is not prefixed again, and name() returns the
  // configured spelling in both cases.
  const GeminiEmbeddings prefixed(config("models/embedding-001"));
  EXPECT_EQ(prefixed.resource_name(), "models/embedding-001");
  EXPECT_EQ(prefixed.name(), "models/embedding-001");
  // Without a task type and an output size, both members are left out instead of being sent as
  // null.
  EXPECT_EQ(core::to_json_text(prefixed.build_request(std::vector<std::string>{"q"}, std::nullopt)),
            R"({"requests":[{"content":{"parts":[{"text":"q"}]},"model":"models/embedding-001"}]})");
}

TEST(GeminiEmbeddingsReply, ReadsEveryVectorInOrder) {
  // Entries that are not numbers are skipped, so five values give the three floats 1, 0.5 and -2.
  // An empty values list gives an empty vector and not an error.
  EXPECT_EQ(GeminiEmbeddings::parse_reply(Json::parse(
                R"({"embeddings":[{"values":[1,0.5,"x",null,-2e0]},{"values":[]}],"other":1})")),
            (std::vector<core::Embedding>{{1.0F, 0.5F, -2.0F}, {}}));
  EXPECT_TRUE(GeminiEmbeddings::parse_reply(Json::parse(R"({"embeddings":[]})")).empty());
  struct Case {
    const char* reply;
    const char* error;
  };
  // One bad row fails the whole reply, even after a good one. The value -1e300 fits a double but
  // not a float, and it is reported instead of being turned into infinity.
  const Case cases[] = {
      {"[]", "provider error: gemini embed: missing `embeddings`"},
      {R"({"embedding":{"values":[1]}})", "provider error: gemini embed: missing `embeddings`"},
      {R"({"embeddings":{}})", "provider error: gemini embed: missing `embeddings`"},
      {R"({"embeddings":[{"values":[1]},{"value":[1]}]})", "provider error: gemini embed: missing `values`"},
      {R"({"embeddings":[[1]]})", "provider error: gemini embed: missing `values`"},
      {R"({"embeddings":[{"values":[-1e300]}]})",
       "provider error: gemini embed: value -1e+300 is beyond the range of a 32-bit float"},
  };
  for (const Case& test_case : cases) {
    try {
      GeminiEmbeddings::parse_reply(Json::parse(test_case.reply));
      ADD_FAILURE() << test_case.reply;
    } catch (const core::Error& error) {
      EXPECT_STREQ(error.what(), test_case.error);
    }
  }
}

}  // namespace
}  // namespace tarnwick::providers::gemini
