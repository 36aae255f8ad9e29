// The Gemini clients against the local fake of the service: exact requests in
// both forms, the failure mapping with the API key kept out of every error
// text, and streams that deliver as events arrive.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "fake_server_test.hpp"
#include "support/provider_calls.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/providers/gemini/chat.hpp"
#include "tarnwick/providers/gemini/embeddings.hpp"

namespace tarnwick::providers::gemini {
namespace {

using core::ChatStreamEvent;
using core::Json;
using core::Message;
using core::Role;
using std::chrono::milliseconds;
using testing::done_of;
using testing::drain;
using testing::error_of;
using testing::FakeServerTest;
using testing::sse_reply;

const std::vector<Message> kHello = {Message::from_text(Role::kUser, "Hello")};
// A key with bytes that would end the query value or the URL if sent as is.
const std::string kKey = "AIza/key+=?&#%";
// The expected encoding is written out by hand, so the tests do not depend on the encoder they
// check.
const std::string kEncodedKey = "AIza%2Fkey%2B%3D%3F%26%23%25";

// The text must come out on a single line, because the tests put it straight after "data: " and a
// line break would split the event.
std::string served_text_chunk(const std::string& text) {
  return core::to_json_text(
      {{"candidates", Json::array({{{"content", {{"role", "model"}, {"parts", Json::array({{{"text", text}}})}}}}})}});
}

// Runs the clients against gemini_server.py. The helpers use the running fake for the address and
// the port, so the expected headers follow whichever port it was given.
class GeminiServerTest : public FakeServerTest<"gemini_server.py"> {
 protected:
  // The two slashes added to the base URL mean that each path compared below also shows that
  // trailing slashes are cut.
  static GeminiChatConfig config(GeminiAuth auth = GeminiAuth::api_key(kKey),
                                 milliseconds timeout = milliseconds(10'000)) {
    GeminiChatConfig config;
    config.auth = std::move(auth);
    config.base_url = fake_->base_url() + "//";
    config.model = "gemini-test";
    config.timeout = timeout;
    return config;
  }

  // The headers of a request; an "accept" of ours replaces the client's own.
  static Json headers_with(const std::vector<Json>& middle, std::size_t body_size, bool default_accept = true) {
    // Headers are compared as a list of pairs, so their order and the case of their names count as
    // well as their values. Extra headers belong after Accept and before Content-Type.
    Json headers = Json::array({Json::array({"Host", "127.0.0.1:" + std::to_string(fake_->port())})});
    if (default_accept) headers.push_back(Json::array({"Accept", "*/*"}));
    for (const Json& header : middle) headers.push_back(header);
    headers.push_back(Json::array({"Content-Type", "application/json"}));
    headers.push_back(Json::array({"Content-Length", std::to_string(body_size)}));
    return headers;
  }
};

TEST_F(GeminiServerTest, SendsTheExactRequestInBothForms) {
  GeminiChatConfig settings = config();
  // The hook writes to this vector by reference, so it is declared before the client and outlives
  // it.
  std::vector<std::string> hooked;
  settings.on_request = std::make_shared<common::OnRequestHook>(
      [&](std::string_view model, const Json& body) { hooked.push_back(std::string(model) + " " + body.dump()); });
  GeminiChat chat(std::move(settings));
  const core::ChatResponse response = chat.invoke(kHello, {});
  EXPECT_EQ(response.message.text(), "Hello from the fake");
  EXPECT_EQ(response.usage, (core::Usage{5, 4, 9, 0, 0}));
  EXPECT_EQ(response.model, "gemini-test");
  std::vector<ChatStreamEvent> events;
  EXPECT_TRUE(drain(*chat.stream(kHello, {}), &events).empty());
  // Four deltas and the final response, which repeats the joined text of the deltas.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0], ChatStreamEvent(ChatStreamEvent::Delta{"Hello"}));
  ASSERT_NE(done_of(events), nullptr);
  EXPECT_EQ(done_of(events)->message.text(), "Hello from the fake");

  // Compared as text, not as parsed JSON, so the order of members and the absence of spaces
  // matter. Its length is also the expected Content-Length.
  const std::string body = R"({"contents":[{"parts":[{"text":"Hello"}],"role":"user"}]})";
  // The hook runs once for invoke and once for stream, and it sees the same body that the fake
  // receives.
  EXPECT_EQ(hooked, (std::vector<std::string>{"gemini-test " + body, "gemini-test " + body}));
  Json requests = fake_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["path"], "/v1beta/models/gemini-test:generateContent?key=" + kEncodedKey);
  EXPECT_EQ(requests[1]["path"], "/v1beta/models/gemini-test:streamGenerateContent?alt=sse&key=" + kEncodedKey);
  for (const Json& request : requests) {
    EXPECT_EQ(request["body"], body);
    EXPECT_EQ(request["headers"], headers_with({}, body.size()));
  }

  // Clears the recorded requests so that the two Vertex requests are again at positions 0 and 1.
  fake_->reset();
  GeminiChat vertex(config(GeminiAuth::vertex("proj 1", "us-central1", "ya29.token")));
  vertex.invoke(kHello, {});
  drain(*vertex.stream(kHello, {}));
  requests = fake_->requests();
  ASSERT_EQ(requests.size(), 2u);
  // The space in "proj 1" is sent as %20.
  const std::string model_path = "/v1/projects/proj%201/locations/us-central1/publishers/google/models/gemini-test";
  EXPECT_EQ(requests[0]["path"], model_path + ":generateContent");
  EXPECT_EQ(requests[1]["path"], model_path + ":streamGenerateContent?alt=sse");
  // With Vertex the token travels in the Authorization header, and the path has no key parameter.
  for (const Json& request : requests) {
    EXPECT_EQ(request["headers"], headers_with({Json::array({"Authorization", "Bearer ya29.token"})}, body.size()));
  }

  // A line break cannot be part of a header value. The call fails while the request is being
  // built, so the fake still counts the two requests from before.
  GeminiChat bad_token(config(GeminiAuth::vertex("p", "l", "tok\nen")));
  EXPECT_EQ(error_of([&] { bad_token.invoke(kHello, {}); }),
            "provider error: send: builder error: invalid value for header \"Authorization\": control character");
  EXPECT_EQ(fake_->requests().size(), 2u);
}

TEST_F(GeminiServerTest, MapsFailuresAndKeepsTheKeyOutOfThem) {
  // The short timeout lets the last case, whose reply is held back for 2000 ms, fail after 400 ms.
  GeminiChat chat(config(GeminiAuth::api_key(kKey), milliseconds(400)));
  struct Case {
    Json reply;
    std::string error;
  };
  // Servers and proxies may echo the request target, in a body or a redirect.
  const std::string echoed = "no such model at /v1beta/models/x:generateContent?key=" + kEncodedKey + " (" + kKey + ")";
  // Each text is only the beginning of the error, since a decode failure goes on with the JSON
  // reader's own description.
  const Case cases[] = {
      {{{"status", 429}, {"headers", {{"Retry-After", "30"}}}}, "rate limited (retry after 0ms)"},
      {{{"status", 500}, {"body", "oops"}}, "provider error: 500 Internal Server Error: oops"},
      {{{"status", 404}, {"body", echoed}},
       "provider error: 404 Not Found: no such model at /v1beta/models/x:generateContent?key=[redacted] ([redacted])"},
      {{{"status", 302}, {"headers", {{"Location", "gopher://elsewhere/?key=" + kEncodedKey}}}},
       "provider error: send: redirect to an unsupported location: gopher://elsewhere/?key=[redacted]"},
      {{{"body", "{not json"}}, "provider error: decode: "},
      {{{"json", {{"candidates", Json::array()}}}}, "provider error: gemini: no candidates"},
      {{{"head_delay_ms", 2000}, {"body", "{}"}}, "provider error: send: Timeout was reached"},
  };
  for (const Case& test_case : cases) {
    fake_->script(Json::array({test_case.reply}));
    const std::string error = error_of([&] { chat.invoke(kHello, {}); });
    EXPECT_TRUE(error.starts_with(test_case.error)) << error << "\n  expected: " << test_case.error;
    // The comparison above stops at the expected beginning, so the key is searched for in the
    // whole text, in both spellings.
    EXPECT_EQ(error.find(kKey), std::string::npos) << error;
    EXPECT_EQ(error.find(kEncodedKey), std::string::npos) << error;
    // The stream's request fails the same way.
    fake_->script(Json::array({test_case.reply}));
    // A reply whose fault is in its body, such as the empty candidates list, may get past the
    // request itself. An empty text, meaning that stream did not throw, is therefore accepted.
    const std::string stream_error = error_of([&] { chat.stream(kHello, {}); });
    if (!stream_error.empty()) {
      // The first 20 characters cover the prefix and the stage or status, as in "provider error:
      // send" or "provider error: 500 ". The rest may differ between the two forms.
      EXPECT_TRUE(stream_error.starts_with(test_case.error.substr(0, 20))) << stream_error;
      EXPECT_EQ(stream_error.find(kEncodedKey), std::string::npos) << stream_error;
    }
  }
  // Failures leave the client usable: the same object gets a normal answer once no scripted reply
  // is left.
  EXPECT_EQ(chat.invoke(kHello, {}).message.text(), "Hello from the fake");
}

TEST_F(GeminiServerTest, StreamsEventsBeforeTheReplyEnds) {
  Json reply = sse_reply({served_text_chunk("Hel")});
  // The second event is held back for 60 seconds, longer than the client's 30-second timeout. A
  // client that collected the whole reply first would time out and not return "Hel".
  reply["pieces"].push_back({{"data", "data: " + served_text_chunk("late") + "\r\n\r\n"}, {"delay_ms", 60'000}});
  fake_->script(Json::array({reply}));
  GeminiChat chat(config(GeminiAuth::api_key(kKey), milliseconds(30'000)));
  std::unique_ptr<core::ChatEventStream> stream = chat.stream(kHello, {});
  // The test stops here with the reply still open, so the stream is destroyed without having been
  // read to its end.
  EXPECT_EQ(stream->next(), ChatStreamEvent(ChatStreamEvent::Delta{"Hel"}));
}

TEST_F(GeminiServerTest, EndsAStreamWithOneErrorItemOrItsResponse) {
  GeminiChat chat(config(GeminiAuth::api_key(kKey), milliseconds(600)));
  // The key can be pasted into the JSON as it is because it has no quote, backslash or control
  // character.
  const std::string error_chunk =
      R"({"error":{"code":400,"message":"API key )" + kKey + R"( not valid","status":"INVALID_ARGUMENT"}})";
  struct Case {
    Json reply;
    const char* error;  // nullptr: ends with the final response
    std::size_t deltas;
  };
  // The marker and the broken payload are skipped, and a stream without events still ends with a
  // response. The connection reset comes after two complete events, so both deltas arrive before
  // the error. An error payload ends the stream, and the chunk after it is not delivered.
  const Case cases[] = {
      {sse_reply({served_text_chunk("a"), "[DONE]", "{broken", served_text_chunk("b")}), nullptr, 2},
      {sse_reply({}), nullptr, 0},
      {{{"pieces", {{{"data", "data: " + served_text_chunk("a") + "\n\ndata: " + served_text_chunk("b") + "\n\n"}}}},
        {"end", "reset"}},
       "provider error: sse: Transport error: ", 2},
      {sse_reply({served_text_chunk("a"), error_chunk, served_text_chunk("never")}),
       "provider error: gemini stream error: INVALID_ARGUMENT: API key [redacted] not valid", 1},
  };
  for (const Case& test_case : cases) {
    fake_->script(Json::array({test_case.reply}));
    std::vector<ChatStreamEvent> events;
    const std::vector<std::string> errors = drain(*chat.stream(kHello, {}), &events);
    if (test_case.error == nullptr) {
      EXPECT_TRUE(errors.empty());
      // The one extra event is the final response, which comes after the deltas.
      ASSERT_EQ(events.size(), test_case.deltas + 1);
      ASSERT_NE(done_of(events), nullptr);
      EXPECT_EQ(done_of(events)->finish_reason, core::FinishReason::kStop);
    } else {
      // A failed stream gives one error and no final response. The deltas that came before the
      // error remain with the caller.
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_TRUE(errors[0].starts_with(test_case.error)) << errors[0];
      EXPECT_EQ(events.size(), test_case.deltas);
      EXPECT_EQ(done_of(events), nullptr);
    }
  }
}

TEST_F(GeminiServerTest, EmbedsWithTaskTypesInOneRequest) {
  GeminiEmbeddingsConfig settings;
  settings.api_key = kKey;
  // The space shows the two uses of the name: it is encoded as %20 in the path but sent unchanged
  // in the body.
  settings.model = "text embedding";
  settings.base_url = fake_->base_url() + "/";
  settings.dimensions = 768;
  settings.task_type_document = "RETRIEVAL_DOCUMENT";
  settings.task_type_query = "RETRIEVAL_QUERY";
  GeminiEmbeddings embeddings(settings);
  const std::vector<std::string> texts = {"a", "bb", "ccc"};
  // The first value of each expected row is the length of its text, so "a", "bb" and "ccc" give
  // rows starting with 1, 2 and 3. A swapped row would show.
  EXPECT_EQ(embeddings.embed_documents(texts), (std::vector<core::Embedding>{{1, 2, 3}, {2, 3, 4}, {3, 4, 5}}));
  EXPECT_EQ(embeddings.embed_query("xy"), (core::Embedding{2, 3, 4}));
  EXPECT_TRUE(embeddings.embed_documents({}).empty());
  // The configured number is reported even though the rows of the fake have only three values.
  EXPECT_EQ(embeddings.dimensions(), 768u);
  const Json requests = fake_->requests();
  ASSERT_EQ(requests.size(), 2u) << "an empty list makes no request";
  const std::string path = "/v1beta/models/text%20embedding:batchEmbedContents?key=" + kEncodedKey;
  EXPECT_EQ(requests[0]["path"], path);
  const Json documents = Json::parse(requests[0]["body"].get<std::string>());
  ASSERT_EQ(documents["requests"].size(), 3u);
  for (const Json& request : documents["requests"]) {
    EXPECT_EQ(request["task_type"], "RETRIEVAL_DOCUMENT");
    EXPECT_EQ(request["model"], "models/text embedding");
  }
  const std::string query_body =
      R"({"requests":[{"content":{"parts":[{"text":"xy"}]},"model":"models/text embedding","task_type":"RETRIEVAL_QUERY"}]})";
  EXPECT_EQ(requests[1]["body"], query_body);
  // This client sends its own lowercase accept header, so the default one is switched off and the
  // replacement takes its place right after Host.
  EXPECT_EQ(requests[1]["headers"], headers_with({Json::array({"accept", "application/json"})}, query_body.size(), false));

  // The replies are used up one per request, so their order must match the five calls below.
  fake_->script(Json::array({{{"json", {{"embeddings", Json::array()}}}},
                             {{"json", {{"embeddings", Json::array({{{"values", {1}}}, {{"values", {2}}}})}}}},
                             {{"status", 400}, {"body", "bad key " + kKey}},
                             {{"status", 429}},
                             {{"body", "nope"}}}));
  // A reply without rows has its own message in embed_query, and the check of the row count
  // reports the other mismatches.
  EXPECT_EQ(error_of([&] { embeddings.embed_query("x"); }), "provider error: embed_query: empty result");
  // Two rows for one text would leave the caller guessing which is its own.
  EXPECT_EQ(error_of([&] { embeddings.embed_query("x"); }), "provider error: gemini embed: 2 rows for 1 texts");
  EXPECT_EQ(error_of([&] { embeddings.embed_query("x"); }), "provider error: gemini embed 400 Bad Request: bad key [redacted]");
  EXPECT_EQ(error_of([&] { embeddings.embed_query("x"); }), "rate limited (retry after 0ms)");
  EXPECT_TRUE(error_of([&] { embeddings.embed_query("x"); }).starts_with("provider error: decode: "));
}

}  // namespace
}  // namespace tarnwick::providers::gemini
