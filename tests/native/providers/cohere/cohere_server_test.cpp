// The Cohere clients against the local fake of the service: exact requests
// on the wire, the failure mapping, and v2 event streams that deliver as they
// arrive.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "fake_server_test.hpp"
#include "support/provider_calls.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/providers/cohere/chat.hpp"
#include "tarnwick/providers/cohere/embeddings.hpp"

namespace tarnwick::providers::cohere {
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

// Builds the payload of one text delta, with the text at delta.message.content.text. The result
// has to stay on a single line, since the streaming test puts it after one `data: ` prefix.
std::string served_text_delta(const std::string& text) {
  return core::to_json_text({{"type", "content-delta"}, {"delta", {{"message", {{"content", {{"text", text}}}}}}}});
}

// Points the Cohere clients at the fake. Both helpers are static and still read `fake_`, so the
// fake belongs to the fixture class and not to one test instance.
class CohereServerTest : public FakeServerTest<"cohere_server.py"> {
 protected:
  static CohereChatConfig config(milliseconds timeout = milliseconds(10'000)) {
    CohereChatConfig config;
    config.api_key = "co-test";
    // The client has to trim the extra slashes: the tests still expect the path to be exactly
    // `/v2/chat`.
    config.base_url = fake_->base_url() + "///";
    config.model = "command-test";
    config.timeout = timeout;
    return config;
  }

  static Json headers(std::size_t body_size) {
    // nlohmann reads a braced list of pairs that begin with a string as an object, which would
    // lose the order of the headers. Json::array keeps them a list, so the comparison pins their
    // order and fails on an extra one.
    return Json::array({Json::array({"Host", "127.0.0.1:" + std::to_string(fake_->port())}),
                        Json::array({"authorization", "Bearer co-test"}),
                        Json::array({"accept", "application/json"}),
                        Json::array({"Content-Type", "application/json"}),
                        Json::array({"Content-Length", std::to_string(body_size)})});
  }
};

TEST_F(CohereServerTest, SendsTheExactRequestWholeAndStreamed) {
  CohereChatConfig settings = config();
  std::vector<std::string> hooked;
  // The hook writes to `hooked` by reference, so the vector is declared before `chat` and outlives
  // it.
  settings.on_request = std::make_shared<common::OnRequestHook>(
      [&](std::string_view model, const Json& body) { hooked.push_back(std::string(model) + " " + body.dump()); });
  CohereChat chat(std::move(settings));
  const core::ChatResponse response = chat.invoke(kHello, {});
  EXPECT_EQ(response.message.text(), "Hello from the fake");
  EXPECT_EQ(response.usage, (core::Usage{5, 4, 9, 0, 0}));
  EXPECT_EQ(response.finish_reason, core::FinishReason::kStop);
  std::vector<ChatStreamEvent> events;
  // `drain` returns the error texts and fills `events`; the five events counted next include the
  // one that `done_of` finds.
  EXPECT_TRUE(drain(*chat.stream(kHello, {}), &events).empty());
  ASSERT_EQ(events.size(), 5u);
  ASSERT_NE(done_of(events), nullptr);
  EXPECT_EQ(done_of(events)->message.text(), "Hello from the fake");
  EXPECT_EQ(done_of(events)->usage, (core::Usage{5, 4, 9, 0, 0}));

  const Json requests = fake_->requests();
  ASSERT_EQ(requests.size(), 2u);
  // Bodies are compared as text, so key order and spacing count too. The two differ only in
  // `stream`, which makes the second one byte shorter (`true` against `false`), and its
  // Content-Length must follow.
  const std::string whole = R"({"messages":[{"content":"Hello","role":"user"}],"model":"command-test","stream":false})";
  const std::string streamed = R"({"messages":[{"content":"Hello","role":"user"}],"model":"command-test","stream":true})";
  EXPECT_EQ(requests[0]["path"], "/v2/chat");
  EXPECT_EQ(requests[0]["body"], whole);
  EXPECT_EQ(requests[0]["headers"], headers(whole.size()));
  EXPECT_EQ(requests[1]["path"], "/v2/chat");
  EXPECT_EQ(requests[1]["body"], streamed);
  EXPECT_EQ(requests[1]["headers"], headers(streamed.size()));
  // The hook must have run once per call and seen the same body that went out, `stream` flag
  // included.
  EXPECT_EQ(hooked, (std::vector<std::string>{"command-test " + whole, "command-test " + streamed}));
}

TEST_F(CohereServerTest, MapsEveryFailureOfTheExchange) {
  // Well below the 2000 ms head delay scripted in the last case, so that call ends in a timeout
  // and not in a slow reply.
  CohereChat chat(config(milliseconds(400)));
  struct Case {
    Json reply;
    std::string error;
  };
  // Each expected text is matched as a prefix; the decode entry stops where the details of the
  // parse failure would follow. The 429 entry expects 0ms although its Retry-After says 30.
  const Case cases[] = {
      {{{"status", 429}, {"headers", {{"Retry-After", "30"}}}}, "rate limited (retry after 0ms)"},
      {{{"status", 500}, {"body", "B"}}, "provider error: 500 Internal Server Error: B"},
      {{{"body", "{not json"}}, "provider error: decode: "},
      {{{"json", {{"text", "v1 reply"}}}}, "provider error: cohere: missing `message`"},
      {{{"head_delay_ms", 2000}, {"body", "{}"}}, "provider error: send: Timeout was reached"},
  };
  for (const Case& test_case : cases) {
    fake_->script(Json::array({test_case.reply}));
    const std::string error = error_of([&] { chat.invoke(kHello, {}); });
    EXPECT_TRUE(error.starts_with(test_case.error)) << error << "\n  expected: " << test_case.error;
  }
  // Replies are used up in order, one per call. The third call finds none left and gets the fake's
  // normal answer, which also shows that the client still works after the failures before it.
  fake_->script(Json::array({{{"status", 429}}, {{"status", 503}, {"body", "down"}}}));
  // Nothing is read from a stream here: an error status makes `stream()` itself fail.
  EXPECT_EQ(error_of([&] { chat.stream(kHello, {}); }), "rate limited (retry after 0ms)");
  EXPECT_EQ(error_of([&] { chat.stream(kHello, {}); }), "provider error: 503 Service Unavailable: down");
  EXPECT_EQ(chat.invoke(kHello, {}).message.text(), "Hello from the fake");
}

TEST_F(CohereServerTest, StreamsEventsBeforeTheReplyEndsAndFailsWithOneErrorItem) {
  Json slow = sse_reply({served_text_delta("Hel")}, 0, {"content-delta"});
  // The second piece is held back for 60 s, beyond the client's 30 s timeout. A client that waited
  // for the whole reply could not hand over "Hel", so the first `next()` proves delivery on
  // arrival.
  slow["pieces"].push_back({{"data", "data: " + served_text_delta("late") + "\n\n"}, {"delay_ms", 60'000}});
  fake_->script(Json::array({slow}));
  CohereChat chat(config(milliseconds(30'000)));
  std::unique_ptr<core::ChatEventStream> stream = chat.stream(kHello, {});
  EXPECT_EQ(stream->next(), ChatStreamEvent(ChatStreamEvent::Delta{"Hel"}));
  // Drops the stream while its reply is still unfinished.
  stream.reset();

  // This failure is reported by an event inside the stream, after text has already been delivered.
  const std::string failed_end =
      core::to_json_text({{"type", "message-end"}, {"delta", {{"finish_reason", "ERROR"}, {"error", "overloaded"}}}});
  // The first reply puts `[DONE]` before the failing message-end and the error is still expected,
  // so that marker must not end the stream. The second reply resets the connection after one
  // delta.
  fake_->script(
      Json::array({sse_reply({served_text_delta("a"), "[DONE]", failed_end}, 0, {"content-delta", "", "message-end"}),
                   {{"pieces", {{{"data", "data: " + served_text_delta("a") + "\n\n"}}}}, {"end", "reset"}}}));
  for (const char* error : {"provider error: cohere stream error: overloaded", "provider error: sse: Transport error: "}) {
    std::vector<ChatStreamEvent> events;
    const std::vector<std::string> errors = drain(*chat.stream(kHello, {}), &events);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with(error)) << errors[0];
    // Text that arrived before the failure is kept, and no done event follows it.
    EXPECT_EQ(events, std::vector<ChatStreamEvent>{ChatStreamEvent::Delta{"a"}});
  }
}

TEST_F(CohereServerTest, EmbedsWithInputTypesInOneRequest) {
  CohereEmbeddingsConfig settings;
  settings.api_key = "co-test";
  settings.model = "embed-test";
  settings.base_url = fake_->base_url() + "/";
  // The fake's rows hold three values, so the 1024 expected from `dimensions()` comes from this
  // setting. The expected request bodies do not carry it.
  settings.dimensions = 1024;
  CohereEmbeddings embeddings(settings);
  const std::vector<std::string> texts = {"a", "bb", "ccc"};
  // A text of n characters is expected to give {n, n+1, n+2}, so "bb" gives {2, 3, 4} and swapped
  // rows would show.
  EXPECT_EQ(embeddings.embed_documents(texts), (std::vector<core::Embedding>{{1, 2, 3}, {2, 3, 4}, {3, 4, 5}}));
  EXPECT_EQ(embeddings.embed_query("xy"), (core::Embedding{2, 3, 4}));
  EXPECT_TRUE(embeddings.embed_documents({}).empty());
  EXPECT_EQ(embeddings.dimensions(), 1024u);
  const Json requests = fake_->requests();
  ASSERT_EQ(requests.size(), 2u) << "an empty list makes no request";
  EXPECT_EQ(requests[0]["path"], "/v2/embed");
  EXPECT_EQ(requests[0]["body"],
            R"({"embedding_types":["float"],"input_type":"search_document","model":"embed-test","texts":["a","bb","ccc"]})");
  const std::string query_body =
      R"({"embedding_types":["float"],"input_type":"search_query","model":"embed-test","texts":["xy"]})";
  EXPECT_EQ(requests[1]["body"], query_body);
  EXPECT_EQ(requests[1]["headers"], headers(query_body.size()));

  // Five replies for the five `embed_query` calls below, taken in order, so entries and
  // expectations have to be kept in step.
  fake_->script(Json::array({{{"json", {{"embeddings", {{"float", Json::array()}}}}}},
                             {{"json", {{"embeddings", {{"float", {{1}, {2}}}}}}}},
                             {{"status", 503}, {"body", "down"}},
                             {{"status", 429}},
                             {{"body", "nope"}}}));
  // An empty list has its own message and is not reported as 0 rows for 1 texts.
  EXPECT_EQ(error_of([&] { embeddings.embed_query("x"); }), "provider error: embed_query: empty result");
  // Two rows for one text would leave the caller guessing which is its own.
  EXPECT_EQ(error_of([&] { embeddings.embed_query("x"); }), "provider error: cohere embed: 2 rows for 1 texts");
  EXPECT_EQ(error_of([&] { embeddings.embed_query("x"); }), "provider error: embeddings 503 Service Unavailable: down");
  EXPECT_EQ(error_of([&] { embeddings.embed_query("x"); }), "rate limited (retry after 0ms)");
  EXPECT_TRUE(error_of([&] { embeddings.embed_query("x"); }).starts_with("provider error: decode: "));
}

}  // namespace
}  // namespace tarnwick::providers::cohere
