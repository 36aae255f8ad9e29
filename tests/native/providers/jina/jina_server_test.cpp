// The Jina embedder against the local fake of the service: the exact request
// on the wire, rows restored to the order of the texts, and every failure.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "fake_server_test.hpp"
#include "support/provider_calls.hpp"
#include "support/recorded_events.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/providers/jina/embeddings.hpp"

namespace tarnwick::providers::jina {
namespace {

using core::Embedding;
using core::Json;
using testing::error_of;
using testing::FakeServerTest;

// Runs the embedder against embed_rerank_server.py, which also obeys "fault:" texts: a text such
// as "fault:429" makes the fake answer with that failure, with no script needed.
class JinaServerTest : public FakeServerTest<"embed_rerank_server.py"> {
 protected:
  static JinaEmbeddingsConfig config() {
    JinaEmbeddingsConfig config;
    config.api_key = "jina-key";
    // The version is part of the configured base URL, and the client adds only "/embeddings".
    config.base_url = fake_->base_url() + "/v1";
    config.model = "jina-embeddings-v3";
    config.task_document = "retrieval.passage";
    config.task_query = "retrieval.query";
    config.timeout = std::chrono::milliseconds(10'000);
    // This is the number that dimensions() reports. The size asked of the service is
    // output_dimensions, which stays unset here.
    config.dimensions = 1024;
    return config;
  }
};

TEST_F(JinaServerTest, SendsTheExactRequest) {
  JinaEmbeddingsConfig settings = config();
  settings.base_url += "//";  // trailing slashes do not reach the path
  settings.output_dimensions = 4;
  JinaEmbeddings embedder(std::move(settings));
  // The second text covers both kinds of special characters: the quotes must be escaped in the
  // body, while the é goes out as its two UTF-8 bytes.
  const std::vector<std::string> texts = {"alpha", "\"quoted\" \xC3\xA9"};
  const std::vector<Embedding> rows = embedder.embed_documents(texts);
  // Each expected row starts with the number of characters and the position of its text. The
  // second text has 10 characters, though 11 bytes, and position 1. The fourth value is there
  // because four dimensions were asked for; without that setting the rows have three.
  EXPECT_EQ(rows, (std::vector<Embedding>{{5.0F, 0.0F, 0.5F, 0.25F}, {10.0F, 1.0F, 0.5F, 0.25F}}));

  const Json requests = fake_->requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string body =
      R"({"dimensions":4,"input":["alpha","\"quoted\" é"],"model":"jina-embeddings-v3","task":"retrieval.passage"})";
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["path"], "/v1/embeddings");
  EXPECT_EQ(requests[0]["body"], body);
  // The list is compared in order. The length counts bytes, so the é adds two.
  const Json expected_headers = Json::array({Json::array({"Host", "127.0.0.1:" + std::to_string(fake_->port())}),
                                             Json::array({"Authorization", "Bearer jina-key"}),
                                             Json::array({"Accept", "application/json"}),
                                             Json::array({"Content-Type", "application/json"}),
                                             Json::array({"Content-Length", std::to_string(body.size())})});
  EXPECT_EQ(requests[0]["headers"], expected_headers);
}

TEST_F(JinaServerTest, LeavesOutWhatIsNotConfigured) {
  JinaEmbeddingsConfig settings = config();
  // An unset task must drop the member instead of sending an empty one. The same holds for
  // "dimensions", which config() leaves unset.
  settings.task_query.reset();
  JinaEmbeddings embedder(std::move(settings));
  // An empty text is still sent, and its row starts with length 0. Only an empty list of texts
  // skips the request.
  EXPECT_EQ(embedder.embed_query(""), (Embedding{0.0F, 0.0F, 0.5F}));
  EXPECT_TRUE(embedder.embed_documents({}).empty());  // no request
  EXPECT_EQ(embedder.dimensions(), 1024u);            // whatever the replies carry
  EXPECT_EQ(embedder.name(), "jina-embeddings-v3");
  const Json requests = fake_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["body"], R"({"input":[""],"model":"jina-embeddings-v3"})");
}

TEST_F(JinaServerTest, RestoresTheOrderOfTheTexts) {
  JinaEmbeddings embedder(config());
  // The fake lists these rows last to first, each with its index.
  const std::vector<std::string> texts = {"a", "fault:shuffled", "abc"};
  // The middle value is the position the fake saw, so a correct result reads 0, 1, 2 from top to
  // bottom. "fault:shuffled" is itself an embedded text, of 14 characters. Taking the rows as
  // listed would put {3, 2, 0.5} first.
  EXPECT_EQ(embedder.embed_documents(texts),
            (std::vector<Embedding>{{1.0F, 0.0F, 0.5F}, {14.0F, 1.0F, 0.5F}, {3.0F, 2.0F, 0.5F}}));
}

TEST_F(JinaServerTest, MapsEveryFailure) {
  JinaEmbeddings embedder(config());
  // Texts given whole, or only their beginning where the rest is the JSON
  // reader's own description.
  struct Case {
    std::vector<std::string> texts;
    std::string error;
    bool is_prefix = false;
  };
  // Two texts allow the indices 0 and 1, so index 4 is refused. A repeated index is reported as
  // such, although the number of rows might look right, and one row for two texts fails on the
  // count.
  const Case cases[] = {
      {{"x", "fault:429"}, "rate limited (retry after 0ms)"},
      {{"fault:503"}, "provider error: jina embed 503 Service Unavailable: upstream overloaded"},
      {{"fault:malformed"}, "provider error: decode: ", true},
      {{"x", "fault:out-of-range"}, "provider error: jina embed: invalid `index` 4"},
      {{"x", "y", "fault:duplicate"}, "provider error: jina embed: `index` 0 given twice"},
      {{"x", "fault:fewer"}, "provider error: jina embed: 1 rows for 2 texts"},
  };
  for (const Case& test_case : cases) {
    const std::string error = error_of([&] { embedder.embed_documents(test_case.texts); });
    if (test_case.is_prefix) {
      EXPECT_TRUE(error.starts_with(test_case.error)) << error;
    } else {
      EXPECT_EQ(error, test_case.error);
    }
  }
  // Checks the error's kind and delay as values, which a comparison of texts alone would not
  // cover, and shows that embed_query maps a 429 in the same way as embed_documents.
  try {
    embedder.embed_query("fault:429");
    ADD_FAILURE();
  } catch (const core::Error& error) {
    EXPECT_EQ(error.kind(), core::ErrorKind::kRateLimited);
    EXPECT_EQ(error.retry_after_ms(), 0u);
  }
  EXPECT_EQ(embedder.embed_query("ok"), (Embedding{2.0F, 0.0F, 0.5F}));  // still usable
}

TEST_F(JinaServerTest, RefusesRepliesThatDoNotMatchTheTexts) {
  JinaEmbeddings embedder(config());
  // A well-formed reply for two texts. It is wrong only because the case that uses it asks for
  // one.
  const Json two_rows = {{"data", {{{"index", 0}, {"embedding", {1}}}, {{"index", 1}, {"embedding", {2}}}}}};
  struct Case {
    Json reply;
    bool is_query;
    std::string error;
  };
  // The same empty data list gives two messages: embed_query speaks of an empty result, while
  // embed_documents compares 0 rows with 2 texts. A reply that is not an object counts as having
  // no data, and a row that is not an object counts as having no embedding.
  const Case cases[] = {
      {{{"json", {{"data", Json::array()}}}}, true, "provider error: embed_query: empty result"},
      {{{"json", {{"data", Json::array()}}}}, false, "provider error: jina embed: 0 rows for 2 texts"},
      {{{"json", two_rows}}, true, "provider error: jina embed: 2 rows for 1 texts"},
      {{{"json", Json::array()}}, true, "provider error: jina embed: missing `data`"},
      {{{"json", {{"data", {"row"}}}}}, false, "provider error: jina embed: missing `embedding`"},
      {{{"status", 500}, {"body", "boom"}}, false, "provider error: jina embed 500 Internal Server Error: boom"},
  };
  const std::vector<std::string> texts = {"a", "b"};
  for (const Case& test_case : cases) {
    fake_->script(Json::array({test_case.reply}));
    EXPECT_EQ(error_of([&] {
                if (test_case.is_query) {
                  embedder.embed_query("a");
                } else {
                  embedder.embed_documents(texts);
                }
              }),
              test_case.error);
  }
}

TEST_F(JinaServerTest, RefusesAnUnsendableKeyBeforeSending) {
  JinaEmbeddingsConfig settings = config();
  // The line break makes the value impossible to send as a header, so the call must fail while the
  // request is built.
  settings.api_key = "key\r\nX-Injected: yes";
  JinaEmbeddings embedder(std::move(settings));
  EXPECT_EQ(error_of([&] { embedder.embed_query("a"); }),
            "provider error: send: builder error: invalid value for header \"Authorization\": control character");
  JinaEmbeddingsConfig unparsable = config();
  unparsable.base_url = "not a url";
  JinaEmbeddings nowhere(std::move(unparsable));  // construction makes no request and does not fail
  EXPECT_TRUE(error_of([&] { nowhere.embed_query("a"); }).starts_with("provider error: send: "));
  // Covers both embedders: neither the key with a line break nor the unusable URL led to a request
  // at the fake.
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(JinaServerTest, EmitsOneDebugEventPerRequest) {
  auto events = std::make_shared<testing::RecordedEvents>();
  // The recorder replaces the current subscriber and is taken out again before the comparison, so
  // that a failed check does not leave it in place for later tests.
  trace::TEST_replace_subscriber(events);
  JinaEmbeddings embedder(config());
  const std::vector<std::string> texts = {"a", "b"};
  embedder.embed_documents(texts);
  // No request is made for an empty list, so no event may appear for it.
  embedder.embed_documents({});
  // This request fails, yet it must still be traced. The returned error text is of no interest
  // here and is dropped.
  error_of([&] { embedder.embed_query("fault:503"); });
  trace::TEST_replace_subscriber(nullptr);
  const std::string line = "DEBUG tarnwick_providers_jina jina embed model=jina-embeddings-v3 n=";
  // Three calls give two lines: n=2 for the two documents and n=1 for the failed query, where n is
  // the number of texts.
  EXPECT_EQ(events->lines(), (std::vector<std::string>{line + "2", line + "1"}));
}

}  // namespace
}  // namespace tarnwick::providers::jina
