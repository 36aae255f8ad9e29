// The Anthropic client against the local fake of the service: exact requests
// on the wire, the failure mapping, and streams of named events that deliver
// as they arrive.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "fake_server_test.hpp"
#include "support/provider_calls.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/providers/anthropic/chat.hpp"

namespace tarnwick::providers::anthropic {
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
using testing::raw_piece;
using testing::sse_reply;

const std::vector<Message> kHello = {Message::from_text(Role::kUser, "Hello")};

std::string event_data(const Json& event) { return core::to_json_text(event); }

std::string text_delta(const std::string& text) {
  return event_data({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}});
}

// A named event as the service sends it.
std::string named(const std::string& data) {
  return "event: " + Json::parse(data)["type"].get<std::string>() + "\ndata: " + data + "\n\n";
}

class AnthropicServerTest : public FakeServerTest<"anthropic_server.py"> {
 protected:
  static AnthropicChatConfig config(milliseconds timeout = milliseconds(10'000)) {
    AnthropicChatConfig config;
    config.api_key = "sk-ant-test";
    config.base_url = fake_->base_url() + "/v1";
    config.model = "claude-test";
    config.timeout = timeout;
    return config;
  }
};

TEST_F(AnthropicServerTest, InvokeSendsTheExactRequest) {
  fake_->script(Json::array({{{"json",
                               {{"model", "claude-served"},
                                {"content", Json::array({{{"type", "text"}, {"text", "Hi!"}}})},
                                {"stop_reason", "max_tokens"},
                                {"usage", {{"input_tokens", 5}, {"output_tokens", 2}}}}}}}));
  AnthropicChatConfig settings = config();
  settings.anthropic_version = "2099-01-01";
  std::vector<std::string> hooked;
  settings.on_request = std::make_shared<common::OnRequestHook>(
      [&](std::string_view model, const Json& body) { hooked.push_back(std::string(model) + " " + body.dump()); });
  AnthropicChat chat(std::move(settings));
  const core::ChatResponse response = chat.invoke(kHello, {});
  EXPECT_EQ(response.message.text(), "Hi!");
  EXPECT_EQ(response.model, "claude-test");
  EXPECT_EQ(response.finish_reason, core::FinishReason::kLength);
  EXPECT_EQ(response.usage, (core::Usage{5, 2, 7, 0, 0}));

  const Json requests = fake_->requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string body =
      R"({"max_tokens":4096,"messages":[{"content":[{"text":"Hello","type":"text"}],"role":"user"}],)"
      R"("model":"claude-test","stream":false})";
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["path"], "/v1/messages");
  EXPECT_EQ(requests[0]["body"], body);
  const Json expected_headers = Json::array({Json::array({"Host", "127.0.0.1:" + std::to_string(fake_->port())}),
                                             Json::array({"Accept", "*/*"}),
                                             Json::array({"x-api-key", "sk-ant-test"}),
                                             Json::array({"anthropic-version", "2099-01-01"}),
                                             Json::array({"Content-Type", "application/json"}),
                                             Json::array({"Content-Length", std::to_string(body.size())})});
  EXPECT_EQ(requests[0]["headers"], expected_headers);
  EXPECT_EQ(hooked, std::vector<std::string>{"claude-test " + body});

  // The base URL is taken as given.
  AnthropicChatConfig slash = config();
  slash.base_url += "/";
  AnthropicChat(std::move(slash)).invoke(kHello, {});
  EXPECT_EQ(fake_->requests()[1]["path"], "/v1//messages");
}

TEST_F(AnthropicServerTest, MapsEveryFailureOfTheExchange) {
  AnthropicChat chat(config(milliseconds(400)));
  struct Case {
    Json reply;
    std::string error;
    bool is_prefix;
  };
  const Case cases[] = {
      {{{"status", 429}, {"headers", {{"Retry-After", "30"}}}, {"body", "slow down"}},
       "rate limited (retry after 0ms)", false},
      {{{"status", 500}, {"body", "upstream exploded"}}, "provider error: 500 Internal Server Error: upstream exploded",
       false},
      {{{"status", 529}, {"body", R"({"type":"error"})"}}, R"(provider error: 529 <unknown status code>: {"type":"error"})",
       false},
      {{{"body", "{not json"}}, "provider error: decode: ", true},
      {{{"json", {{"type", "message"}}}}, "provider error: missing content blocks", false},
      {{{"head_delay_ms", 2000}, {"body", "{}"}}, "provider error: send: Timeout was reached", true},
  };
  for (const Case& test_case : cases) {
    fake_->script(Json::array({test_case.reply}));
    const std::string error = error_of([&] { chat.invoke(kHello, {}); });
    if (test_case.is_prefix) {
      EXPECT_TRUE(error.starts_with(test_case.error)) << error << "\n  expected: " << test_case.error;
    } else {
      EXPECT_EQ(error, test_case.error);
    }
  }
  fake_->script(Json::array({{{"status", 429}}, {{"status", 500}, {"body", "no"}}}));
  EXPECT_EQ(error_of([&] { chat.stream(kHello, {}); }), "rate limited (retry after 0ms)");
  EXPECT_EQ(error_of([&] { chat.stream(kHello, {}); }), "provider error: 500 Internal Server Error: no");

  AnthropicChatConfig invalid = config();
  invalid.base_url = "not a url";
  AnthropicChat unreachable(std::move(invalid));  // construction makes no request
  EXPECT_TRUE(error_of([&] { unreachable.invoke(kHello, {}); }).starts_with("provider error: send: "));
  EXPECT_EQ(chat.invoke(kHello, {}).message.text(), "Hello from the fake");
}

TEST_F(AnthropicServerTest, StreamsEventsBeforeTheReplyEnds) {
  // The second event would come only after the client's timeout: the first
  // delta must reach the consumer while the reply is still open.
  Json reply = sse_reply({text_delta("Hel")}, 0, {"content_block_delta"});
  reply["pieces"].push_back({{"data", named(text_delta("late"))}, {"delay_ms", 60'000}});
  fake_->script(Json::array({reply}));
  std::string hooked;
  AnthropicChatConfig settings = config(milliseconds(30'000));
  settings.on_request = std::make_shared<common::OnRequestHook>(
      [&](std::string_view, const Json& body) { hooked = core::to_json_text(body); });
  AnthropicChat chat(std::move(settings));
  std::unique_ptr<core::ChatEventStream> stream = chat.stream(kHello, {});
  EXPECT_EQ(stream->next(), ChatStreamEvent(ChatStreamEvent::Delta{"Hel"}));
  stream.reset();
  const Json requests = fake_->requests();
  EXPECT_EQ(requests[0]["body"], hooked);
  EXPECT_NE(hooked.find(R"("stream":true)"), std::string::npos);

  // The default fake reply, read to its end.
  std::vector<ChatStreamEvent> events;
  EXPECT_TRUE(drain(*chat.stream(kHello, {}), &events).empty());
  const core::ChatResponse* done = done_of(events);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(events.size(), 5u);
  EXPECT_EQ(done->message.text(), "Hello from the fake");
  EXPECT_EQ(done->usage, (core::Usage{5, 4, 9, 0, 0}));
}

TEST_F(AnthropicServerTest, ReadsEventsSplitAnywhereAndInterleaved) {
  const std::string start =
      event_data({{"type", "content_block_start"},
                  {"index", 1},
                  {"content_block", {{"type", "tool_use"}, {"id", "tu_1"}, {"name", "search"}}}});
  const std::string fragment = event_data(
      {{"type", "content_block_delta"}, {"index", 1}, {"delta", {{"type", "input_json_delta"}, {"partial_json", "{}"}}}});
  const std::string stream = named(text_delta("h\xC3\xA9")) + ": keep-alive\n\n" + named(start) +
                             "event: content_block_delta\r\ndata: " + text_delta("llo") + "\r\n\r\n" + named(fragment) +
                             "data: [DONE]\n\n" +
                             named(R"({"type":"message_delta","delta":{"stop_reason":"tool_use"}})");
  // Cut inside the UTF-8 sequence, an event name, a data line and a CRLF pair.
  const std::size_t cuts[] = {stream.find("\xA9"), stream.find("keep") + 2, stream.find("ck_start"),
                              stream.find("\r\n\r\n") + 1, stream.find("[DONE]") + 3, stream.size()};
  ASSERT_TRUE(std::is_sorted(std::begin(cuts), std::end(cuts)));
  Json pieces = Json::array();
  std::size_t from = 0;
  for (const std::size_t cut : cuts) {
    pieces.push_back(raw_piece(stream.substr(from, cut - from), 10));
    from = cut;
  }
  fake_->script(Json::array({{{"pieces", pieces}, {"chunked", false}}}));
  std::vector<ChatStreamEvent> events;
  EXPECT_TRUE(drain(*AnthropicChat(config()).stream(kHello, {}), &events).empty());
  core::ChatStreamEvent::ToolCallDelta piece;
  piece.index = 1;
  piece.arguments_delta = "{}";
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], ChatStreamEvent(ChatStreamEvent::Delta{"h\xC3\xA9"}));
  EXPECT_EQ(events[1], ChatStreamEvent(ChatStreamEvent::Delta{"llo"}));
  EXPECT_EQ(events[2], ChatStreamEvent(piece));
  const core::ChatResponse* done = done_of(events);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->message.text(), "h\xC3\xA9llo");
  ASSERT_EQ(done->message.tool_calls.size(), 1u);
  EXPECT_EQ(*done->message.tool_calls[0].arguments, Json::object());
  EXPECT_EQ(done->finish_reason, core::FinishReason::kToolCalls);
}

TEST_F(AnthropicServerTest, EndsAStreamWithOneErrorItem) {
  struct Case {
    Json reply;
    std::string error;
  };
  const std::string overloaded = R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})";
  const Case cases[] = {
      {sse_reply({text_delta("a"), overloaded, text_delta("never")}, 0, {"", "error", ""}),
       "provider error: anthropic stream error: overloaded_error: Overloaded"},
      {{{"pieces", {raw_piece("data: " + text_delta("a") + "\n\n"), raw_piece("data: \xFF\n\n")}}},
       "provider error: sse: UTF8 error: "},
      {{{"pieces", {{{"data", "data: " + text_delta("a") + "\n\n"}}}}, {"end", "reset"}},
       "provider error: sse: Transport error: "},
      {{{"pieces", {{{"data", "data: " + text_delta("a") + "\n\n"}}, {{"data", "never"}, {"delay_ms", 3000}}}}},
       "provider error: sse: Transport error: Timeout was reached"},
  };
  AnthropicChat chat(config(milliseconds(600)));
  for (const Case& test_case : cases) {
    fake_->script(Json::array({test_case.reply}));
    std::unique_ptr<core::ChatEventStream> stream = chat.stream(kHello, {});
    std::vector<ChatStreamEvent> events;
    const std::vector<std::string> errors = drain(*stream, &events);
    ASSERT_EQ(errors.size(), 1u) << test_case.error;
    EXPECT_TRUE(errors[0].starts_with(test_case.error)) << errors[0];
    EXPECT_EQ(events, std::vector<ChatStreamEvent>{ChatStreamEvent::Delta{"a"}}) << test_case.error;
    EXPECT_FALSE(stream->next_item()) << "a finished stream stays finished";
  }
}

TEST_F(AnthropicServerTest, AStreamLineBeyondTheEventLimitFailsCleanly) {
  // One data line of 33 MB, past the 32 MB an event may hold.
  fake_->script(Json::array({{{"pieces",
                               {{{"data", "data: " + text_delta("a") + "\n\n"}},
                                {{"data", "data: "}},
                                {{"data", std::string(1 << 20, 'x')}, {"repeat", 33}}}}}}));
  std::vector<ChatStreamEvent> events;
  const std::vector<std::string> errors = drain(*AnthropicChat(config()).stream(kHello, {}), &events);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("provider error: sse: Parse error: ")) << errors[0];
  EXPECT_EQ(events.size(), 1u);
}

}  // namespace
}  // namespace tarnwick::providers::anthropic
