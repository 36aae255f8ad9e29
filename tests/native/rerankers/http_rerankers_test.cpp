// The three hosted rerankers against the local fake of their services: the
// exact requests, the mapping of hits back to the candidates, and every
// failure in each service's own words.
#include "tarnwick/rerankers/http_rerankers.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_server_process.hpp"
#include "support/provider_calls.hpp"
#include "tarnwick/core/error.hpp"

namespace tarnwick::rerankers {
namespace {

using core::Document;
using core::Json;
using testing::error_of;
using testing::FakeServerProcess;

// Fills in the content alone; tests that need an id, metadata or a score set them afterwards.
std::vector<Document> documents(std::initializer_list<const char*> contents) {
  std::vector<Document> docs;
  for (const char* content : contents) docs.push_back(Document{content, std::nullopt, {}, std::nullopt});
  return docs;
}

std::vector<std::string> contents_of(const std::vector<Document>& docs) {
  std::vector<std::string> contents;
  for (const Document& doc : docs) contents.push_back(doc.content);
  return contents;
}

// What tells the services apart, as the tests see it.
struct Service {
  const char* name;
  const char* path;  // of a base URL ending in "/v1"
  const char* count_key;
  const char* hits_key;
  // Leads the message for an HTTP error status. It is kept apart from the name because Jina and
  // Voyage add "rerank" here, while decode and send errors carry the bare name.
  const char* status_lead;
  const char* body_tail;  // what follows the count in the body
  // Builds the adapter from the common settings, so the tests can loop over the services. Voyage
  // has its own config type, which wraps the common one and adds truncation.
  std::function<std::shared_ptr<core::Reranker>(HttpRerankerConfig)> make;
};

// The base URL in these tests already ends in "/v1". Cohere's adapter puts its own version in the
// path, hence "/v1/v2/rerank", while the other two add only "/rerank".
const Service kServices[] = {
    {"cohere", "/v1/v2/rerank", "top_n", "results", "cohere", "}",
     [](HttpRerankerConfig config) { return std::make_shared<CohereReranker>(std::move(config)); }},
    {"jina", "/v1/rerank", "top_n", "results", "jina rerank", "}",
     [](HttpRerankerConfig config) { return std::make_shared<JinaReranker>(std::move(config)); }},
    {"voyage", "/v1/rerank", "top_k", "data", "voyage rerank", R"(,"truncation":true})",
     [](HttpRerankerConfig config) { return std::make_shared<VoyageReranker>(VoyageRerankerConfig{std::move(config)}); }},
};

// One fake server process serves the whole suite, and it is reset before each test so that
// requests recorded by one test do not count in the next. Tests that loop over the services share
// a single reset unless they call it themselves.
class HttpRerankersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new FakeServerProcess("embed_rerank_server.py"); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override { fake_->reset(); }

  // Ten seconds is ample for a local reply; the failure test passes a much shorter timeout so that
  // a delayed reply runs into it.
  static HttpRerankerConfig config(std::chrono::milliseconds timeout = std::chrono::milliseconds(10'000)) {
    return HttpRerankerConfig{"rr-key", fake_->base_url() + "/v1", "rerank-model", timeout};
  }

  static FakeServerProcess* fake_;
};

FakeServerProcess* HttpRerankersTest::fake_ = nullptr;

TEST_F(HttpRerankersTest, SendsTheExactRequests) {
  for (const Service& service : kServices) {
    SCOPED_TRACE(service.name);
    // SetUp ran once for the whole test, so without this reset the second service would find the
    // first one's two requests still recorded.
    fake_->reset();
    HttpRerankerConfig settings = config();
    settings.base_url += "///";  // trailing slashes do not reach the path
    const std::shared_ptr<core::Reranker> reranker = service.make(std::move(settings));
    std::vector<Document> docs = documents({"red fox", "blue \"whale\"", "a red \xC3\xA9t\xC3\xA9 fox"});
    // The id is set but appears nowhere in the expected body: only the contents go to the service.
    docs[0].id = "first";
    EXPECT_EQ(contents_of(reranker->rerank("red fox", docs, 10)),
              (std::vector<std::string>{"red fox", "a red \xC3\xA9t\xC3\xA9 fox", "blue \"whale\""}));
    reranker->rerank("fox", docs, 0);  // sent as 0; the service decides

    const Json requests = fake_->requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string documents_json = R"({"documents":["red fox","blue \"whale\"","a red été fox"],)";
    // The body is compared as text, so key order and spacing count too. The caller asked for 10
    // results from three documents and the request says 3: the count is capped at the number of
    // documents. Quotes are escaped, while accented letters travel as plain UTF-8.
    const std::string body = documents_json + R"("model":"rerank-model","query":"red fox","return_documents":false,")" +
                             service.count_key + R"(":3)" + service.body_tail;
    EXPECT_EQ(requests[0]["method"], "POST");
    EXPECT_EQ(requests[0]["path"], service.path);
    EXPECT_EQ(requests[0]["body"], body);
    // Headers are compared as an ordered list of name and value pairs, so an added, missing or
    // moved header fails the test. The length is in bytes, which makes each accented letter count
    // as two.
    const Json expected_headers = Json::array({Json::array({"Host", "127.0.0.1:" + std::to_string(fake_->port())}),
                                               Json::array({"Authorization", "Bearer rr-key"}),
                                               Json::array({"Accept", "application/json"}),
                                               Json::array({"Content-Type", "application/json"}),
                                               Json::array({"Content-Length", std::to_string(body.size())})});
    EXPECT_EQ(requests[0]["headers"], expected_headers);
    EXPECT_EQ(requests[1]["body"], documents_json + R"("model":"rerank-model","query":"fox","return_documents":false,")" +
                                       service.count_key + R"(":0)" + service.body_tail);
  }
}

TEST_F(HttpRerankersTest, VoyageSendsTruncationEitherWay) {
  VoyageRerankerConfig settings{config()};
  // Only the false value needs a test of its own, since the exact-request test already pins the
  // default, true. The key is written out in both cases, not dropped when false.
  settings.truncation = false;
  VoyageReranker reranker(std::move(settings));
  reranker.rerank("q", documents({"d"}), 1);
  EXPECT_EQ(fake_->requests()[0]["body"],
            R"({"documents":["d"],"model":"rerank-model","query":"q","return_documents":false,"top_k":1,"truncation":false})");
}

TEST_F(HttpRerankersTest, ReturnsTheRankedCandidatesWithTheServiceScores) {
  for (const Service& service : kServices) {
    SCOPED_TRACE(service.name);
    const std::shared_ptr<core::Reranker> reranker = service.make(config());
    std::vector<Document> docs = documents({"a", "b", "c"});
    // Only this document gets an id, metadata and an earlier score. The result must keep the first
    // two and replace 0.5 with the service's score.
    docs[1].id = "id-b";
    docs[1].metadata["source"] = core::BoxedJson(Json("wiki"));
    docs[1].score = 0.5F;
    // Reply order is kept, integers are scores too, other keys are skipped,
    // and a document no hit names is left out.
    fake_->script(Json::array({{{"json",
                                 {{"model", "m"},
                                  {service.hits_key,
                                   {{{"index", 1}, {"relevance_score", 1}, {"document", {{"text", "b"}}}},
                                    {{"relevance_score", 0.25}, {"index", 2}}}}}}}}));
    // The hits name indexes 1 and 2, so "b" and "c" come back in that order and "a" is dropped.
    // The scores 1 and 0.25 are exact as floats, so whole documents can be compared for equality.
    const std::vector<Document> ranked = reranker->rerank("q", docs, 2);
    ASSERT_EQ(ranked.size(), 2u);
    Document expected = docs[1];
    expected.score = 1.0F;
    EXPECT_EQ(ranked[0], expected);
    expected = docs[2];
    expected.score = 0.25F;
    EXPECT_EQ(ranked[1], expected);

    // An empty list of hits is a valid reply and gives an empty result, unlike a reply without the
    // key, which is a decode error.
    fake_->script(Json::array({{{"json", {{service.hits_key, Json::array()}}}}}));
    EXPECT_TRUE(reranker->rerank("q", docs, 2).empty());
  }
}

TEST_F(HttpRerankersTest, AnEmptyListMakesNoRequest) {
  for (const Service& service : kServices) {
    EXPECT_TRUE(service.make(config())->rerank("q", {}, 0).empty());
    EXPECT_TRUE(service.make(config())->rerank("q", {}, 5).empty());
  }
  // Checked once after the loop, with no reset in between, so it covers both counts for every
  // service.
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(HttpRerankersTest, MapsEveryFailureInTheServicesOwnWords) {
  for (const Service& service : kServices) {
    SCOPED_TRACE(service.name);
    const std::shared_ptr<core::Reranker> reranker = service.make(config(std::chrono::milliseconds(400)));
    const std::string name = service.name;
    const std::string status = std::string("other: ") + service.status_lead + " ";
    // The key that the other kind of service uses. The reply is then well-formed JSON that merely
    // lacks the wanted list, and it must still be refused.
    const std::string other_key = name == "voyage" ? "results" : "data";
    struct Case {
      // With no scripted reply, a "fault:" text among the documents makes the fake fail in the
      // named way.
      std::vector<Document> docs;
      Json reply;  // scripted, or null for the fake's own
      std::string error;
      // Set for transport failures, where the test fixes only the lead of the message and leaves
      // the wording after it open.
      bool is_prefix = false;
    };
    // The lead of each message tells how far the exchange got. A refused status quotes the body,
    // with a byte that is not UTF-8 shown as the replacement character. A body cut short of its
    // declared 400 bytes is a decode error, since the head had arrived; a head delayed by 2000 ms
    // outlasts the 400 ms timeout and is a send error.
    const Case cases[] = {
        {documents({"a", "fault:429"}), nullptr, "rate limited (retry after 0ms)"},
        {documents({"fault:503"}), nullptr, status + "503 Service Unavailable: upstream overloaded"},
        {documents({"fault:malformed"}), nullptr, "other: " + name + " decode: error decoding response body"},
        {documents({"a", "b", "fault:out-of-range"}), nullptr,
         "other: " + name + " decode: result index 5 out of range for 3 documents"},
        {documents({"a", "fault:duplicate"}), nullptr, "other: " + name + " decode: result index 0 given twice"},
        {documents({"a"}), {{"status", 500}, {"body", "short text"}}, status + "500 Internal Server Error: short text"},
        {documents({"a"}), {{"status", 599}}, status + "599 <unknown status code>: "},
        {documents({"a"}), {{"status", 400}, {"pieces", {{{"hex", "6f6bff21"}}}}},
         status + "400 Bad Request: ok\xEF\xBF\xBD!"},
        {documents({"a"}), {{"body", ""}}, "other: " + name + " decode: error decoding response body"},
        {documents({"a"}), {{"json", {{other_key, Json::array()}}}},
         "other: " + name + " decode: error decoding response body"},
        {documents({"a"}), {{"json", {{service.hits_key, {{{"index", -1}, {"relevance_score", 0.1}}}}}}},
         "other: " + name + " decode: error decoding response body"},
        {documents({"a"}), {{"body", R"({"results": [)"}, {"content_length", 400}, {"end", "cut"}},
         "other: " + name + " decode: ", true},
        {documents({"a"}), {{"head_delay_ms", 2000}, {"body", "{}"}}, "other: " + name + " send: ", true},
    };
    for (const Case& test_case : cases) {
      // Queues one reply for the one call that follows; the other cases leave the fake to answer
      // by itself.
      if (!test_case.reply.is_null()) fake_->script(Json::array({test_case.reply}));
      const std::string error = error_of([&] { reranker->rerank("q", test_case.docs, 3); });
      if (test_case.is_prefix) {
        EXPECT_TRUE(error.starts_with(test_case.error)) << error;
      } else {
        EXPECT_EQ(error, test_case.error);
      }
    }
    try {
      // Here the fault word is in the query and the document is ordinary. The error is caught by
      // hand because its kind and retry delay must be read as fields, not just as part of the
      // message.
      reranker->rerank("fault:429", documents({"a"}), 1);
      ADD_FAILURE();
    } catch (const core::Error& error) {
      EXPECT_EQ(error.kind(), core::ErrorKind::kRateLimited);
      EXPECT_EQ(error.retry_after_ms(), 0u);
    }
    EXPECT_EQ(contents_of(reranker->rerank("q", documents({"q"}), 1)), std::vector<std::string>{"q"});  // still usable
  }
}

TEST_F(HttpRerankersTest, RefusesAnUnsendableKeyBeforeSending) {
  for (const Service& service : kServices) {
    HttpRerankerConfig settings = config();
    // Written out as it stands, the line break would end the Authorization header and begin
    // another one.
    settings.api_key = "key\nX-Injected: yes";
    // The adapter is built inside the lambda, so the test accepts the error from either the
    // constructor or the call. The expected text names the header but does not repeat the key.
    EXPECT_EQ(error_of([&] { service.make(std::move(settings))->rerank("q", documents({"a"}), 1); }),
              std::string("other: ") + service.name +
                  " send: builder error: invalid value for header \"Authorization\": control character");
    HttpRerankerConfig unparsable = config();
    unparsable.base_url = "no url";
    EXPECT_TRUE(error_of([&] { service.make(std::move(unparsable))->rerank("q", documents({"a"}), 1); })
                    .starts_with(std::string("other: ") + service.name + " send: "));
  }
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(HttpRerankersTest, OneRerankerServesConcurrentCalls) {
  const std::shared_ptr<core::Reranker> reranker = kServices[1].make(config());
  constexpr int kThreads = 8;
  // Sized before any thread starts. Each thread writes only to its own element, so the results
  // need no lock.
  std::vector<std::vector<std::string>> results(kThreads);
  std::vector<std::thread> threads;
  for (int thread_idx = 0; thread_idx < kThreads; ++thread_idx) {
    // The index is captured by value because the loop goes on changing it. Everything else is
    // captured by reference, which holds because the threads are joined before the test returns.
    threads.emplace_back([&, thread_idx] {
      // Each call's own query decides its order: no call sees another's reply.
      const std::string word = "w" + std::to_string(thread_idx);
      // Neither document matches the query, so the two are expected in the order they were sent.
      results[thread_idx] = contents_of(reranker->rerank(word, documents({"x", "y"}), 2));
      std::vector<Document> own = documents({"x"});
      own.push_back(Document{word, std::nullopt, {}, std::nullopt});
      // With a count of 1, only the document equal to this thread's word may come back; for thread
      // 3 the full list is x, y, w3. The loop may move the strings out because contents_of
      // returned copies of its own.
      for (std::string& content : contents_of(reranker->rerank(word, std::move(own), 1))) {
        results[thread_idx].push_back(std::move(content));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int thread_idx = 0; thread_idx < kThreads; ++thread_idx) {
    EXPECT_EQ(results[thread_idx], (std::vector<std::string>{"x", "y", "w" + std::to_string(thread_idx)}));
  }
  // Two calls per thread make 16 requests, so none was dropped, merged or sent again.
  EXPECT_EQ(fake_->requests().size(), 2u * kThreads);
}

}  // namespace
}  // namespace tarnwick::rerankers
