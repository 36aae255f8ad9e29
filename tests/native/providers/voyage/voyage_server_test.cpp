// The Voyage embedder against the local fake of the service: the exact
// request on the wire, rows restored to the order of the texts, and its own
// failure texts (the row checks are shared with Jina and tested there).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "fake_server_test.hpp"
#include "support/provider_calls.hpp"
#include "support/recorded_events.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/providers/voyage/embeddings.hpp"

namespace tarnwick::providers::voyage {
namespace {

using core::Embedding;
using core::Json;
using testing::error_of;
using testing::FakeServerTest;

// The server script is named by the template argument. Because config is static and reads the
// fake's address, the fake must be running before it is called.
class VoyageServerTest : public FakeServerTest<"embed_rerank_server.py"> {
 protected:
  static VoyageEmbeddingsConfig config() {
    VoyageEmbeddingsConfig config;
    config.api_key = "pa-key";
    // The trailing slash is deliberate: the path must still come out as /v1/embeddings, without a
    // doubled slash.
    config.base_url = fake_->base_url() + "/v1/";
    config.model = "voyage-3";
    config.input_type_document = "document";
    config.input_type_query = "query";
    config.timeout = std::chrono::milliseconds(10'000);
    // The vectors in the replies have three numbers, so 7 can come back from dimensions() only as
    // the configured value.
    config.dimensions = 7;
    return config;
  }
};

TEST_F(VoyageServerTest, SendsTheExactRequests) {
  VoyageEmbeddings embedder(config());
  // In these replies the first number equals the length of the text and the second its position in
  // the request: "hi" gives 2 and 0.
  EXPECT_EQ(embedder.embed_query("hi"), (Embedding{2.0F, 0.0F, 0.5F}));
  const std::vector<std::string> texts = {"one", "fault:shuffled"};
  // The text "fault:shuffled" is 14 characters long and second in the list, so its row must end up
  // second, with 14 and 1, whatever order the rows arrive in.
  EXPECT_EQ(embedder.embed_documents(texts), (std::vector<Embedding>{{3.0F, 0.0F, 0.5F}, {14.0F, 1.0F, 0.5F}}));
  EXPECT_EQ(embedder.dimensions(), 7u);  // never sent

  const Json requests = fake_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["path"], "/v1/embeddings");
  EXPECT_EQ(requests[0]["body"], R"({"input":["hi"],"input_type":"query","model":"voyage-3"})");
  EXPECT_EQ(requests[1]["body"], R"({"input":["one","fault:shuffled"],"input_type":"document","model":"voyage-3"})");
  // Measured from the recorded body, so the expected header follows the body if that changes.
  const std::string length = std::to_string(requests[0]["body"].get<std::string>().size());
  // Headers are compared as an array of pairs, which fixes their order and spelling and makes an
  // extra header fail.
  const Json expected_headers = Json::array({Json::array({"Host", "127.0.0.1:" + std::to_string(fake_->port())}),
                                             Json::array({"Authorization", "Bearer pa-key"}),
                                             Json::array({"Accept", "application/json"}),
                                             Json::array({"Content-Type", "application/json"}),
                                             Json::array({"Content-Length", length})});
  EXPECT_EQ(requests[0]["headers"], expected_headers);
}

TEST_F(VoyageServerTest, LeavesOutAbsentInputTypes) {
  VoyageEmbeddingsConfig settings = config();
  // An absent input type must drop the key from the body, not send it as null or empty.
  settings.input_type_document.reset();
  settings.input_type_query.reset();
  VoyageEmbeddings embedder(std::move(settings));
  embedder.embed_query("q");
  const std::vector<std::string> texts = {"d"};
  embedder.embed_documents(texts);
  // The count of two requests below confirms that an empty list is answered locally.
  EXPECT_TRUE(embedder.embed_documents({}).empty());  // no request
  const Json requests = fake_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["body"], R"({"input":["q"],"model":"voyage-3"})");
  EXPECT_EQ(requests[1]["body"], R"({"input":["d"],"model":"voyage-3"})");
}

TEST_F(VoyageServerTest, WordsFailuresAsVoyage) {
  VoyageEmbeddings embedder(config());
  struct Case {
    Json reply;
    std::string error;
  };
  // The cases move from HTTP status to content: an error status, a body without `data`, a row
  // without `embedding`, then a valid but empty list. Queries report that last one in their own
  // words, while documents report a row count, as the final check shows.
  const Case cases[] = {
      {{{"status", 429}, {"headers", {{"Retry-After", "9"}}}}, "rate limited (retry after 0ms)"},
      {{{"status", 502}, {"body", "bad upstream"}}, "provider error: voyage embed 502 Bad Gateway: bad upstream"},
      {{{"json", {{"results", Json::array()}}}}, "provider error: voyage embed: missing `data`"},
      {{{"json", {{"data", {{{"index", 0}}}}}}}, "provider error: voyage embed: missing `embedding`"},
      {{{"json", {{"data", Json::array()}}}}, "provider error: embed_query: empty result"},
  };
  for (const Case& test_case : cases) {
    // The reply is set afresh for each case, just before the one call that consumes it.
    fake_->script(Json::array({test_case.reply}));
    EXPECT_EQ(error_of([&] { embedder.embed_query("a"); }), test_case.error);
  }
  // This text makes the fake return one row for the two texts, and the mismatch must be an error,
  // since rows could no longer be matched to texts.
  const std::vector<std::string> texts = {"a", "fault:fewer"};
  EXPECT_EQ(error_of([&] { embedder.embed_documents(texts); }), "provider error: voyage embed: 1 rows for 2 texts");
}

TEST_F(VoyageServerTest, EmitsOneDebugEventPerRequest) {
  auto events = std::make_shared<testing::RecordedEvents>();
  // The subscriber is shared by the whole process, so it is removed again before the assertion;
  // otherwise later tests would go on recording into this object.
  trace::TEST_replace_subscriber(events);
  VoyageEmbeddings embedder(config());
  const std::vector<std::string> texts = {"a", "b"};
  embedder.embed_documents(texts);
  embedder.embed_documents({});
  // The request fails and error_of absorbs the exception, yet its event is still expected, with
  // n=1. The empty list before it leaves no event, so two lines remain.
  error_of([&] { embedder.embed_query("fault:503"); });
  trace::TEST_replace_subscriber(nullptr);
  const std::string line = "DEBUG tarnwick_providers_voyage voyage embed model=voyage-3 n=";
  EXPECT_EQ(events->lines(), (std::vector<std::string>{line + "2", line + "1"}));
}

}  // namespace
}  // namespace tarnwick::providers::voyage
