// The OpenAI clients against the local fake of the service: exact requests on
// the wire, the failure mapping, and streams that deliver as events arrive.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake_server_test.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/providers/openai/chat.hpp"
#include "tarnwick/providers/openai/embeddings.hpp"
#include "tarnwick/providers/openai/responses.hpp"
#include "tarnwick/runtime/cancel.hpp"

namespace tarnwick::providers::openai {
namespace {

using core::ChatStreamEvent;
using core::Json;
using core::Message;
using core::Role;
using std::chrono::milliseconds;
using testing::FakeServerProcess;
using testing::FakeServerTest;
using testing::monotonic_seconds;

// The conversation shared by the tests. When no scripted reply is left, the fake answers it with
// "Hello from the fake", which the tests take as the sign of an ordinary success.
const std::vector<Message> kHello = {Message::from_text(Role::kUser, "Hello")};

// Scripts an event stream with one piece for each data string. The blank line after the data ends
// the event, and the delay applies before each piece, so three pieces at 300 ms take about 900 ms
// in all.
Json sse_reply(const std::vector<std::string>& datas, int delay_ms = 0) {
  // Starting from an explicit array keeps an empty list as [] where a default value would stay
  // null.
  Json pieces = Json::array();
  for (const std::string& data : datas) pieces.push_back({{"data", "data: " + data + "\n\n"}, {"delay_ms", delay_ms}});
  return {{"headers", {{"Content-Type", "text/event-stream"}}}, {"pieces", pieces}};
}

// A piece of raw bytes, which need not be UTF-8.
Json raw_piece(std::string_view bytes, int delay_ms = 0) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  // The loop variable is unsigned because a plain char may be signed, and a byte such as 0xFF
  // would then be negative and index outside the digit table. The high four bits come first, so
  // 0xC3 becomes "c3".
  for (const unsigned char byte : bytes) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 15]);
  }
  return {{"hex", hex}, {"delay_ms", delay_ms}};
}

// Gives the text of a stream chunk with a single text delta. Json::array spells out the list,
// because braces around key and value pairs alone are read as an object.
std::string text_chunk(const std::string& text) {
  return Json{{"choices", Json::array({{{"index", 0}, {"delta", {{"content", text}}}}})}}.dump();
}

// The message of the core error a call throws, or "" when it succeeds.
template <typename Call>
std::string error_of(Call&& call) {
  // Only core::Error is caught. An exception of another type passes through and fails the test, so
  // it cannot be mistaken for an expected message.
  try {
    call();
  } catch (const core::Error& error) {
    return error.what();
  }
  return "";
}

// Adds the client settings and the stream reader to the fixture around the fake server. A test
// scripts its replies first, then calls the client, then reads back the requests the server
// recorded. Scripted replies are used up in order, one for each request.
class OpenAIServerTest : public FakeServerTest<"openai_server.py"> {
 protected:
  // The default timeout is longer than the longest delay scripted here, 8000 ms, so a test that
  // wants the client to time out has to pass a shorter one.
  static OpenAIChatConfig chat_config(milliseconds timeout = milliseconds(10'000)) {
    OpenAIChatConfig config;
    config.api_key = "sk-test";
    config.base_url = fake_->base_url() + "/v1";
    config.model = "gpt-test";
    config.timeout = timeout;
    return config;
  }

  // Reads a stream to its end, returning the error texts and storing the events if the caller asks
  // for them. An error item does not stop the loop, so a stream that reported a second error or
  // went on with events afterwards would show it.
  static std::vector<std::string> drain(core::ChatEventStream& stream, std::vector<ChatStreamEvent>* events = nullptr) {
    std::vector<std::string> errors;
    for (;;) {
      std::optional<core::ChatStreamItem> item = stream.next_item();
      if (!item) return errors;
      if (const auto* error = std::get_if<core::Error>(&*item)) {
        errors.emplace_back(error->what());
      } else if (events != nullptr) {
        events->push_back(std::get<ChatStreamEvent>(*item));
      }
    }
  }
};

TEST_F(OpenAIServerTest, InvokeSendsTheExactRequestAndReportsTheConfiguredModel) {
  // The reply names a different model from the configured one, so the later check shows which of
  // the two is reported.
  fake_->script(Json::array({{{"json",
                               {{"model", "served-model"},
                                {"choices", Json::array({{{"message", {{"content", "Hi!"}}}, {"finish_reason", "stop"}}})},
                                {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 2}, {"total_tokens", 7}}}}}}}));
  OpenAIChatConfig config = chat_config();
  config.organization = "org-7";
  std::vector<std::string> hooked;
  // The hook holds a reference to the list, which is therefore declared before the client that
  // keeps the hook.
  config.on_request = std::make_shared<common::OnRequestHook>(
      [&](std::string_view model, const Json& body) { hooked.push_back(std::string(model) + " " + body.dump()); });
  OpenAIChat chat(std::move(config));
  core::ChatOptions options;
  options.max_tokens = 5;
  const core::ChatResponse response = chat.invoke(kHello, options);
  EXPECT_EQ(response.message.text(), "Hi!");
  EXPECT_EQ(response.model, "gpt-test");
  EXPECT_EQ(response.usage, (core::Usage{5, 2, 7, 0, 0}));

  const Json requests = fake_->requests();
  ASSERT_EQ(requests.size(), 1u);
  // This one text serves three checks: the bytes on the wire, the Content-Length, and the body
  // given to the hook. The hook thus has to see exactly what is sent.
  const std::string body = R"({"max_tokens":5,"messages":[{"content":"Hello","role":"user"}],"model":"gpt-test","stream":false})";
  EXPECT_EQ(requests[0]["path"], "/v1/chat/completions");
  EXPECT_EQ(requests[0]["body"], body);
  // The headers are compared as an ordered list of pairs, so an added, missing, renamed or
  // reordered header fails the test.
  const Json expected_headers = Json::array({Json::array({"Host", "127.0.0.1:" + std::to_string(fake_->port())}),
                                             Json::array({"Accept", "*/*"}),
                                             Json::array({"Authorization", "Bearer sk-test"}),
                                             Json::array({"OpenAI-Organization", "org-7"}),
                                             Json::array({"Content-Type", "application/json"}),
                                             Json::array({"Content-Length", std::to_string(body.size())})});
  EXPECT_EQ(requests[0]["headers"], expected_headers);
  EXPECT_EQ(hooked, std::vector<std::string>{"gpt-test " + body});
}

TEST_F(OpenAIServerTest, MapsEveryFailureOfTheExchange) {
  // The timeout is kept short because the last case delays the reply head by 2000 ms and has to
  // run into it.
  OpenAIChat chat(chat_config(milliseconds(400)));
  // Texts given whole, or only their beginning where the rest is the client's
  // or the JSON reader's own description.
  struct Case {
    Json reply;
    std::string error;
    bool is_prefix;
  };
  // The retry time in a 429 reply does not reach the error, which says 0ms although the header
  // holds 30. A status without a known reason phrase gets a placeholder. When the connection is
  // reset in the middle of a failure body, the status is still reported, but the part already sent
  // is not quoted. A success status with a body cut short counts as a decode error, not as a send
  // error.
  const Case cases[] = {
      {{{"status", 429}, {"headers", {{"Retry-After", "30"}}}, {"body", "slow down"}},
       "rate limited (retry after 0ms)", false},
      {{{"status", 500}, {"body", "upstream exploded"}}, "provider error: 500 Internal Server Error: upstream exploded",
       false},
      {{{"status", 401}, {"json", {{"error", "bad key"}}}}, R"(provider error: 401 Unauthorized: {"error": "bad key"})",
       false},
      {{{"status", 599}, {"body", ""}}, "provider error: 599 <unknown status code>: ", false},
      {{{"status", 503}, {"pieces", {{{"data", "partial"}}}}, {"end", "reset"}},
       "provider error: 503 Service Unavailable: ", false},
      {{{"body", "{not json"}}, "provider error: decode: ", true},
      {{{"body", R"({"choices": [{"mess)"}, {"content_length", 500}, {"end", "cut"}}, "provider error: decode: ", true},
      {{{"head_delay_ms", 2000}, {"body", "{}"}}, "provider error: send: Timeout was reached: ", true},
  };
  for (const Case& test_case : cases) {
    // Exactly one reply is scripted for each call. A client that tried again would get the fake's
    // ordinary answer, and the error text would come back empty.
    fake_->script(Json::array({test_case.reply}));
    const std::string error = error_of([&] { chat.invoke(kHello, {}); });
    if (test_case.is_prefix) {
      EXPECT_TRUE(error.starts_with(test_case.error)) << error << "\n  expected: " << test_case.error;
    } else {
      EXPECT_EQ(error, test_case.error);
    }
  }
  try {
    fake_->script(Json::array({{{"status", 429}}}));
    chat.invoke(kHello, {});
  } catch (const core::Error& error) {
    EXPECT_EQ(error.kind(), core::ErrorKind::kRateLimited);
    EXPECT_EQ(error.retry_after_ms(), 0u);
  }
  // The object stays usable after failures.
  EXPECT_EQ(chat.invoke(kHello, {}).message.text(), "Hello from the fake");
}

// A failure answered with a huge body makes an error text of a few KiB,
// whether the reply was read whole or opened as a stream; the stream's body
// is read no further than the quote needs.
TEST_F(OpenAIServerTest, QuotesOnlyTheFirstKibibytesOfAFailureBody) {
  OpenAIChat chat(chat_config());
  // The quote holds exactly 4096 bytes of the body, and the note about the cut is added after
  // them.
  const std::string expected = "provider error: 500 Internal Server Error: " + std::string(4096, 'e') +
                               "... [cut: body longer than 4096 bytes]";
  fake_->script(Json::array({{{"status", 500}, {"body", std::string(300'000, 'e')}}}));
  EXPECT_EQ(error_of([&] { chat.invoke(kHello, {}); }), expected);
  // The first piece alone has 5000 bytes, more than the 4096 that are quoted, so the error can be
  // built before the second piece, which is due 8 seconds later.
  fake_->script(Json::array(
      {{{"status", 500}, {"pieces", {{{"data", std::string(5000, 'e')}}, {{"data", "late"}, {"delay_ms", 8000}}}}}}));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of([&] { chat.stream(kHello, {}); }), expected);
  // The bound lies below both the 8 second delay and the 10 second timeout, so waiting for either
  // one fails the check.
  EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(5000)) << "waited for the rest of the body";
}

// The organization is a credential like the key: a redirect to another
// origin carries neither.
TEST_F(OpenAIServerTest, ARedirectToAnotherOriginCarriesNeitherKeyNorOrganization) {
  // The second process listens on a port of its own. The port is part of an origin, so this is
  // another origin even on the same host.
  FakeServerProcess other("openai_server.py");
  // Status 307 keeps the method and the body, so the same POST is repeated at the other server,
  // and the ordinary answer below shows that the redirect was followed.
  fake_->script(Json::array(
      {{{"status", 307}, {"headers", {{"Location", other.base_url() + "/v1/chat/completions"}}}}}));
  OpenAIChatConfig config = chat_config();
  config.organization = "org-7";
  EXPECT_EQ(OpenAIChat(std::move(config)).invoke(kHello, {}).message.text(), "Hello from the fake");
  const Json requests = other.requests();
  ASSERT_EQ(requests.size(), 1u);
  for (const Json& header : requests[0]["headers"]) {
    EXPECT_NE(header[0], "Authorization");
    EXPECT_NE(header[0], "OpenAI-Organization");
  }
  // The first server did receive the organization, so its absence at the second one comes from the
  // redirect and not from a setting that was never sent.
  const Json first_headers = fake_->requests()[0]["headers"];
  EXPECT_NE(std::find(first_headers.begin(), first_headers.end(), Json::array({"OpenAI-Organization", "org-7"})),
            first_headers.end());
}

TEST_F(OpenAIServerTest, TakesTheBaseUrlAsGiven) {
  OpenAIChatConfig slash = chat_config();
  // The request path is appended to the base address without tidying the join, so a trailing slash
  // shows up doubled in the recorded path.
  slash.base_url += "/";
  OpenAIChat(std::move(slash)).invoke(kHello, {});
  EXPECT_EQ(fake_->requests()[0]["path"], "/v1//chat/completions");

  OpenAIChatConfig invalid = chat_config();
  invalid.base_url = "not a url";
  OpenAIChat chat(std::move(invalid));  // construction makes no request and does not fail
  // The bad address comes to light only when a call is made, and invoke and stream report it with
  // the same prefix.
  EXPECT_TRUE(error_of([&] { chat.invoke(kHello, {}); }).starts_with("provider error: send: ")) ;
  EXPECT_TRUE(error_of([&] { chat.stream(kHello, {}); }).starts_with("provider error: send: "));

  OpenAIChatConfig control = chat_config();
  // A carriage return and line feed inside the key would end the header line and start another
  // one. The client refuses the value while building the request, before anything is sent.
  control.api_key = "sk-\r\nX-Injected: yes";
  const std::string refused = error_of([&] { OpenAIChat(std::move(control)).invoke(kHello, {}); });
  EXPECT_EQ(refused, "provider error: send: builder error: invalid value for header \"Authorization\": control character");
  // Only the first client got through to the server: neither the bad address nor the refused key
  // led to a request.
  EXPECT_EQ(fake_->requests().size(), 1u);
}

TEST_F(OpenAIServerTest, StreamsEventsBeforeTheReplyEnds) {
  // The three pieces leave at about 300, 600 and 900 ms, and the time limits below are set around
  // that schedule.
  fake_->script(Json::array({sse_reply({text_chunk("Hel"), text_chunk("lo"), "[DONE]"}, 300)}));
  OpenAIChatConfig config = chat_config();
  std::string hooked;
  config.on_request = std::make_shared<common::OnRequestHook>(
      [&](std::string_view, const Json& body) { hooked = core::to_json_text(body); });
  OpenAIChat chat(std::move(config));
  const auto started = std::chrono::steady_clock::now();
  std::unique_ptr<core::ChatEventStream> stream = chat.stream(kHello, {});
  std::optional<ChatStreamEvent> first = stream->next();
  const auto first_after = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, ChatStreamEvent(ChatStreamEvent::Delta{"Hel"}));
  // 550 ms lies between the first piece and the second, so the first delta must have been handed
  // over before the second was even sent.
  EXPECT_LT(first_after, milliseconds(550)) << "the first delta waited for the whole reply";
  std::vector<ChatStreamEvent> rest;
  EXPECT_TRUE(drain(*stream, &rest).empty());
  // What remains is the delta "lo" and the final Done. The [DONE] marker yields no event of its
  // own.
  ASSERT_EQ(rest.size(), 2u);
  // The whole script takes about 900 ms, so the lower bound confirms that the pieces really were
  // spread out and that the early first delta means something.
  EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(800));
  const auto* done = rest[1].get_if<ChatStreamEvent::Done>();
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->response.message.text(), "Hello");
  EXPECT_EQ(done->response.model, "gpt-test");
  EXPECT_EQ(hooked, R"({"messages":[{"content":"Hello","role":"user"}],"model":"gpt-test","stream":true})");
  EXPECT_EQ(fake_->requests()[0]["body"], hooked);
}

TEST_F(OpenAIServerTest, ReadsStreamsSplitAnywhereWithCommentsAndWithoutTheEndMarker) {
  const std::string chunk = text_chunk("h\xC3\xA9llo");
  // The letter é takes two bytes in UTF-8, C3 and A9. Cutting just after C3 leaves half a
  // character at the end of one piece and the other half at the start of the next.
  const std::string cut_inside = chunk.substr(0, chunk.find("\xC3") + 1);
  // The cuts fall inside the field name "data", inside a character, and between the carriage
  // return and line feed of one line ending. The stream also opens with a comment line and mixes
  // both styles of line ending. The 20 ms pauses keep the pieces apart, so the reader has to carry
  // unfinished input from one to the next.
  fake_->script(Json::array(
      {{{"pieces",
         {raw_piece(": keep-alive\r\n\r\nda"), raw_piece("ta: " + cut_inside, 20),
          raw_piece(chunk.substr(cut_inside.size()) + "\r", 20),
          raw_piece("\n\r\ndata: " + text_chunk("!") + "\n\n", 20)}},
        {"chunked", false}}}));  // the body ends when the server closes the connection
  OpenAIChat chat(chat_config());
  std::vector<ChatStreamEvent> events;
  EXPECT_TRUE(drain(*chat.stream(kHello, {}), &events).empty());
  // There are two deltas and a Done; the comment line produces no event.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], ChatStreamEvent(ChatStreamEvent::Delta{"h\xC3\xA9llo"}));
  const auto* done = events[2].get_if<ChatStreamEvent::Done>();
  ASSERT_NE(done, nullptr) << "a stream cut without [DONE] still ends with Done";
  EXPECT_EQ(done->response.message.text(), "h\xC3\xA9llo!");
}

TEST_F(OpenAIServerTest, EndsAStreamWithOneErrorItem) {
  struct Case {
    Json reply;
    std::string error;
    std::size_t events_before;
  };
  // Each case gives the start of the error text and the number of deltas that must arrive before
  // it. In the first two, more data follows the faulty piece and must not come out of the stream.
  const Case cases[] = {
      {sse_reply({"{not json", text_chunk("never")}), "provider error: sse json: ", 0},
      {sse_reply({text_chunk("a"), R"({"choices":[{"delta":{"tool_calls":[{"index":100000000}]}}]})", "[DONE]"}),
       "provider error: tool call index 100000000 is beyond the limit of 1023", 1},
      {{{"pieces", {raw_piece("data: " + text_chunk("a") + "\n\n"), raw_piece("data: \xFF\n\n")}}},
       "provider error: sse: UTF8 error: ", 1},
      {{{"pieces", {{{"data", "data: " + text_chunk("a") + "\n\n"}}}}, {"end", "reset"}},
       "provider error: sse: Transport error: ", 1},
      {{{"pieces", {{{"data", "data: " + text_chunk("a") + "\n\n"}}, {{"data", "never"}, {"delay_ms", 3000}}}}},
       "provider error: sse: Transport error: Timeout was reached", 1},
  };
  // The 600 ms timeout is what ends the last case, whose second piece would come only after 3000
  // ms.
  OpenAIChat chat(chat_config(milliseconds(600)));
  for (const Case& test_case : cases) {
    fake_->script(Json::array({test_case.reply}));
    std::vector<ChatStreamEvent> events;
    const std::vector<std::string> errors = drain(*chat.stream(kHello, {}), &events);
    ASSERT_EQ(errors.size(), 1u) << test_case.error;
    EXPECT_TRUE(errors[0].starts_with(test_case.error)) << errors[0];
    EXPECT_EQ(events.size(), test_case.events_before) << test_case.error;
    // An error and a Done exclude each other, so a caller never gets a finished response built
    // from part of a failed stream.
    for (const ChatStreamEvent& event : events) EXPECT_EQ(event.get_if<ChatStreamEvent::Done>(), nullptr);
  }
  // Failures before the stream starts are thrown by stream() itself.
  fake_->script(Json::array({{{"status", 429}}, {{"status", 500}, {"body", "no"}}}));
  // Both replies were scripted together and are used in order, the 429 by this call and the 500 by
  // the next.
  EXPECT_EQ(error_of([&] { chat.stream(kHello, {}); }), "rate limited (retry after 0ms)");
  EXPECT_EQ(error_of([&] { chat.stream(kHello, {}); }), "provider error: 500 Internal Server Error: no");
}

TEST_F(OpenAIServerTest, DroppingAStreamClosesItsConnectionPromptly) {
  Json reply = sse_reply({text_chunk("a")});
  // This piece is 5 seconds away, so when the stream is dropped the server still has a reply in
  // progress and the connection can close early only from the client's side.
  reply["pieces"].push_back({{"data", "data: " + text_chunk("late") + "\n\n"}, {"delay_ms", 5000}});
  fake_->script(Json::array({reply}));
  OpenAIChat chat(chat_config());
  double dropped_at = 0;
  {
    std::unique_ptr<core::ChatEventStream> stream = chat.stream(kHello, {});
    EXPECT_TRUE(stream->next());
    // The time is taken as the last step inside the block, because leaving it destroys the stream,
    // and that is what must close the connection.
    dropped_at = monotonic_seconds();
  }
  const double closed = fake_->wait_for_close(fake_->requests()[0]["connection"]);
  ASSERT_GT(closed, 0);
  // A tenth of a second is far less than the 5 seconds until the next piece, so a client that
  // waited for that piece before closing would fail here.
  EXPECT_LT(closed - dropped_at, 0.1);
}

TEST_F(OpenAIServerTest, ACancelledCallEndsAsTheCoreCancellation) {
  OpenAIChat chat(chat_config());
  // A stream waits for the reply head inside stream() itself.
  const std::pair<const char*, std::function<void()>> calls[] = {
      {"invoke", [&] { chat.invoke(kHello, {}); }},
      {"stream", [&] { chat.stream(kHello, {}); }},
  };
  for (const auto& [name, call] : calls) {
    // Clearing the server between the two calls matters because requests()[0] below has to be the
    // request of the current call.
    fake_->reset();
    fake_->script(Json::array({{{"hang", true}}}));
    std::string error;
    double failed_at = 0;
    {
      // The deadline reaches the call through the surrounding scope, since nothing is passed to
      // invoke or stream. At 150 ms it comes well before the client's own timeout of 10 seconds,
      // so it is the one that ends the call.
      runtime::CancelScope scope(runtime::Deadline::after(milliseconds(150)));
      error = error_of(call);
      failed_at = monotonic_seconds();
    }
    // The text has no "provider error: send" in front, which tells a cancellation from the
    // client's own timeout.
    EXPECT_EQ(error, "request timed out") << name;
    // The connection goes with the call (a missed close would last as long
    // as the client, so the bound is generous).
    const double closed = fake_->wait_for_close(fake_->requests()[0]["connection"]);
    ASSERT_GT(closed, 0) << name;
    EXPECT_LT(closed - failed_at, 0.5) << name;
  }
}

TEST_F(OpenAIServerTest, ConcurrentCallsShareOneClient) {
  OpenAIChatConfig config = chat_config();
  // The hook runs on the threads that make the calls, so its counter has to be atomic.
  std::atomic<int> hook_calls{0};
  config.on_request = std::make_shared<common::OnRequestHook>([&](std::string_view, const Json&) { ++hook_calls; });
  OpenAIChat chat(std::move(config));
  std::vector<std::thread> callers;
  std::atomic<int> answered{0};
  for (int index = 0; index < 8; ++index) {
    callers.emplace_back([&] {
      // The comparison adds 1 for each right answer, so 8 threads with 5 calls each must reach 40.
      for (int call = 0; call < 5; ++call) answered += chat.invoke(kHello, {}).message.text() == "Hello from the fake";
    });
  }
  // The counters are compared only after every thread has been joined, when no call can still
  // change them.
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(answered, 40);
  EXPECT_EQ(hook_calls, 40);
}

TEST_F(OpenAIServerTest, ResponsesSendsItsChainSettingsOnEveryInvoke) {
  OpenAIResponsesConfig config;
  config.api_key = "sk-test";
  config.base_url = fake_->base_url() + "/v1";
  config.model = "gpt-test";
  config.previous_response_id = "resp_7";
  std::vector<std::string> hooked;
  config.on_request = std::make_shared<common::OnRequestHook>(
      [&](std::string_view model, const Json& body) { hooked.push_back(std::string(model)); });
  OpenAIResponses responses(std::move(config));
  EXPECT_EQ(responses.invoke(kHello, {}).message.text(), "Hello from the fake");
  responses.invoke(kHello, {});
  const Json requests = fake_->requests();
  ASSERT_EQ(requests.size(), 2u);
  // Both requests must have the same body: the configured previous id is sent again as it stands,
  // and the first reply does not move the chain forward. Unlike the chat body, this one has no
  // stream key and wraps the text in a typed part.
  for (const Json& request : requests) {
    EXPECT_EQ(request["path"], "/v1/responses");
    EXPECT_EQ(request["body"],
              R"({"input":[{"content":[{"text":"Hello","type":"input_text"}],"role":"user"}],"model":"gpt-test",)"
              R"("previous_response_id":"resp_7"})");
  }
  EXPECT_EQ(hooked.size(), 2u);
  fake_->script(Json::array({{{"status", 500}, {"body", "B"}}}));
  EXPECT_EQ(error_of([&] { responses.invoke(kHello, {}); }), "provider error: 500 Internal Server Error: B");
}

TEST_F(OpenAIServerTest, EmbeddingsSendOneRequestForAllTexts) {
  OpenAIEmbeddingsConfig config;
  config.api_key = "sk-test";
  config.base_url = fake_->base_url() + "/v1";
  config.model = "text-embedding-test";
  // This number is only what dimensions() reports; the first request body below has no such key.
  // The override set further down is the value that is sent.
  config.dimensions = 1536;
  // The settings are passed without std::move because they are changed and used again for a second
  // client below.
  OpenAIEmbeddings embeddings(config);
  EXPECT_EQ(embeddings.dimensions(), 1536u);
  EXPECT_EQ(embeddings.name(), "text-embedding-test");
  const std::vector<std::string> texts = {"a", "bcd"};
  const std::vector<core::Embedding> vectors = embeddings.embed_documents(texts);
  // In this fake's reply each vector starts with the length of its text, 1 for "a" and 3 for
  // "bcd", so vectors in the wrong order would be noticed.
  EXPECT_EQ(vectors, (std::vector<core::Embedding>{{1, 2, 3}, {3, 4, 5}}));
  EXPECT_TRUE(embeddings.embed_documents({}).empty());
  Json requests = fake_->requests();
  ASSERT_EQ(requests.size(), 1u) << "an empty list makes no request";
  EXPECT_EQ(requests[0]["path"], "/v1/embeddings");
  EXPECT_EQ(requests[0]["body"], R"({"input":["a","bcd"],"model":"text-embedding-test"})");
  // Position 2 relies on the header order Host, Accept, Authorization.
  EXPECT_EQ(requests[0]["headers"][2], Json::array({"Authorization", "Bearer sk-test"}));

  config.override_dimensions = 2;
  OpenAIEmbeddings overriding(config);
  EXPECT_EQ(overriding.embed_query("xy"), (core::Embedding{2, 3}));
  EXPECT_EQ(fake_->requests()[1]["body"], R"({"dimensions":2,"input":["xy"],"model":"text-embedding-test"})");

  // The four replies are used in order by the four calls that follow, so moving one of those calls
  // changes which error it gets.
  fake_->script(Json::array({{{"json", {{"data", Json::array()}}}},
                             {{"status", 500}, {"body", "B"}},
                             {{"status", 429}},
                             {{"body", "nope"}}}));
  // An empty data list is a valid reply for parse_reply, which returns no vectors for it. A query
  // needs one vector, so embed_query reports the empty result under its own name.
  EXPECT_EQ(error_of([&] { embeddings.embed_query("x"); }), "provider error: embed_query: empty result");
  EXPECT_EQ(error_of([&] { embeddings.embed_query("x"); }), "provider error: embeddings 500 Internal Server Error: B");
  EXPECT_EQ(error_of([&] { embeddings.embed_query("x"); }), "rate limited (retry after 0ms)");
  EXPECT_TRUE(error_of([&] { embeddings.embed_query("x"); }).starts_with("provider error: decode: "));
}

}  // namespace
}  // namespace tarnwick::providers::openai
