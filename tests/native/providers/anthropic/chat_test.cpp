#include "tarnwick/providers/anthropic/chat.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <string>
#include <vector>

#include "support/provider_calls.hpp"

namespace tarnwick::providers::anthropic {
namespace {

using core::ContentPart;
using core::FinishReason;
using core::Json;
using testing::tool_call;
using testing::expect_body;
using core::Message;
using core::Role;

AnthropicChat make_chat(std::optional<std::uint32_t> thinking_budget = std::nullopt) {
  AnthropicChatConfig config;
  config.api_key = "sk-ant-test";
  config.base_url = "http://127.0.0.1:1/v1";
  config.model = "claude-test";
  config.thinking_budget = thinking_budget;
  return AnthropicChat(std::move(config));
}

Message parts(Role role, std::vector<ContentPart> content) {
  Message message;
  message.role = role;
  message.content = std::move(content);
  return message;
}

TEST(AnthropicRequest, WritesTheConversationAsBlocks) {
  Message cached_system = Message::from_text(Role::kSystem, "Second.");
  cached_system.cache = true;
  Message calls = parts(Role::kAssistant, {});
  calls.tool_calls = {tool_call("tu_1", "search", Json{{"q", "x"}}), tool_call("tu_2", "clock", nullptr)};
  calls.cache = true;
  Message result = Message::from_text(Role::kTool, "42");
  result.tool_call_id = "tu_1";
  result.name = "search";
  Message anonymous_result = Message::from_text(Role::kTool, "now");
  Message cached_user = Message::from_text(Role::kUser, "again");
  cached_user.cache = true;
  const std::vector<Message> messages = {
      Message::from_text(Role::kSystem, ""),
      parts(Role::kUser, {ContentPart::from_text("a"), ContentPart::from_text("b")}),
      cached_system,
      parts(Role::kUser, {ContentPart::from_text("see "),
                          ContentPart::from_image(core::ImageSource::from_url("https://x/y.png")),
                          ContentPart::from_image(core::ImageSource::from_base64("image/png", "iVBO")),
                          ContentPart::from_text(" twice")}),
      parts(Role::kUser, {}),
      calls,
      result,
      anonymous_result,
      parts(Role::kAssistant, {ContentPart::from_text("Sure: "), ContentPart::from_text("done")}),
      cached_user,
  };
  expect_body(make_chat().build_request(messages, {}, false), R"({
    "max_tokens": 4096, "model": "claude-test", "stream": false,
    "system": [{"type": "text", "text": "Second.", "cache_control": {"type": "ephemeral"}}],
    "messages": [
      {"role": "user", "content": [{"type": "text", "text": "ab"}]},
      {"role": "user", "content": [
        {"type": "text", "text": "see "},
        {"type": "image", "source": {"type": "url", "url": "https://x/y.png"}},
        {"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": "iVBO"}},
        {"type": "text", "text": " twice"}]},
      {"role": "user", "content": [{"type": "text", "text": ""}]},
      {"role": "assistant", "content": [
        {"type": "tool_use", "id": "tu_1", "name": "search", "input": {"q": "x"}},
        {"type": "tool_use", "id": "tu_2", "name": "clock", "input": null, "cache_control": {"type": "ephemeral"}}]},
      {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "tu_1", "content": "42"}]},
      {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "", "content": "now"}]},
      {"role": "assistant", "content": [{"type": "text", "text": "Sure: done"}]},
      {"role": "user", "content": [{"type": "text", "text": "again", "cache_control": {"type": "ephemeral"}}]}]})");

  // An assistant turn with text before its calls keeps the text first; images
  // and names of tool messages are not sent.
  Message explained = Message::from_text(Role::kAssistant, "Let me look.");
  explained.tool_calls = {tool_call("tu_3", "search", Json::object())};
  Message tool_with_image = parts(Role::kTool, {ContentPart::from_text("seen"),
                                                ContentPart::from_image(core::ImageSource::from_url("u"))});
  tool_with_image.tool_call_id = "tu_3";
  tool_with_image.cache = true;
  expect_body(make_chat().build_request(std::vector<Message>{Message::from_text(Role::kSystem, "Only."), explained,
                                                             tool_with_image},
                                        {}, true),
              R"({"max_tokens": 4096, "model": "claude-test", "stream": true,
                  "system": [{"type": "text", "text": "Only."}],
                  "messages": [
                    {"role": "assistant", "content": [{"type": "text", "text": "Let me look."},
                      {"type": "tool_use", "id": "tu_3", "name": "search", "input": {}}]},
                    {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "tu_3", "content": "seen",
                      "cache_control": {"type": "ephemeral"}}]}]})");
  expect_body(make_chat().build_request(std::vector<Message>{Message::from_text(Role::kSystem, "s")}, {}, false),
              R"({"max_tokens": 4096, "messages": [], "model": "claude-test", "stream": false,
                  "system": [{"type": "text", "text": "s"}]})");
}

TEST(AnthropicRequest, WritesTheOptionsItTakesAndNoOthers) {
  const std::vector<Message> hi = {Message::from_text(Role::kUser, "Hi")};
  core::ChatOptions options;
  options.temperature = 0.7F;
  options.top_p = std::nanf("");
  options.max_tokens = 100;
  options.stop = std::vector<std::string>{};
  options.seed = 7;
  options.tool_choice = Json("auto");
  core::ToolSchema search{"search", "Searches.", Json{{"type", "object"}}};
  core::ToolSchema clock{"clock", "", Json(true)};
  options.tools = {search, clock};
  options.response_format = Json{{"type", "json_schema"}};
  expect_body(make_chat(2048).build_request(hi, options, false), R"({
    "max_tokens": 100, "model": "claude-test", "stream": false,
    "messages": [{"role": "user", "content": [{"type": "text", "text": "Hi"}]}],
    "stop_sequences": [], "temperature": 0.699999988079071, "top_p": null,
    "thinking": {"type": "enabled", "budget_tokens": 2048},
    "tool_choice": {"type": "tool", "name": "tarnwick__submit_response"},
    "tools": [
      {"name": "search", "description": "Searches.", "input_schema": {"type": "object"}},
      {"name": "clock", "description": "", "input_schema": true},
      {"name": "tarnwick__submit_response",
       "description": "Submit your final response. Always call this \u2014 never reply with plain text.",
       "input_schema": {"type": "object"}}]})");

  // Where the synthetic tool's schema comes from; other formats ask for nothing.
  struct Case {
    const char* response_format;
    const char* schema;  // nullptr: no synthetic tool
  };
  const Case cases[] = {
      {R"({"type":"json_schema","json_schema":{"name":"x","schema":{"type":"array"}}})", R"({"type":"array"})"},
      {R"({"type":"json_schema","json_schema":{"name":"x"}})", R"({"name":"x"})"},
      {R"({"type":"json_schema","json_schema":"loose"})", R"("loose")"},
      {R"({"type":"json_object"})", nullptr},
      {R"({"type":"JSON_SCHEMA"})", nullptr},
      {R"("json_schema")", nullptr},
  };
  for (const Case& test_case : cases) {
    core::ChatOptions format_only;
    format_only.response_format = Json::parse(test_case.response_format);
    const Json body = make_chat().build_request(hi, format_only, false);
    if (test_case.schema == nullptr) {
      EXPECT_FALSE(body.contains("tools")) << test_case.response_format;
      EXPECT_FALSE(body.contains("tool_choice")) << test_case.response_format;
    } else {
      EXPECT_EQ(body["tools"][0]["input_schema"], Json::parse(test_case.schema)) << test_case.response_format;
    }
  }
}

core::ChatResponse parse(std::string_view reply) {
  return AnthropicChat::parse_reply(Json::parse(reply), "claude-test");
}

TEST(AnthropicReply, AssemblesTextThinkingAndToolCalls) {
  const core::ChatResponse response = parse(R"({
    "model": "claude-other", "stop_reason": "tool_use",
    "content": [
      {"type": "thinking", "thinking": "Hmm."}, {"type": "redacted_thinking", "data": "xx"},
      {"type": "text", "text": "I will "}, {"type": "text", "text": "search."},
      {"type": "tool_use", "id": "tu_1", "name": "search", "input": {"q": "x"}},
      {"type": "tool_use", "name": "no_input"},
      {"type": "image", "text": "skipped"}, "skipped", {"text": "no type"}],
    "usage": {"input_tokens": 10, "output_tokens": 4, "cache_creation_input_tokens": 3,
              "cache_read_input_tokens": 2}})");
  EXPECT_EQ(response.model, "claude-test");
  EXPECT_EQ(response.message.text(), "[thinking]\nHmm.\n[redacted]\n[/thinking]\nI will search.");
  ASSERT_EQ(response.message.content.size(), 1u);
  EXPECT_EQ(response.message.tool_calls,
            (std::vector<core::ToolCall>{tool_call("tu_1", "search", Json{{"q", "x"}}), tool_call("", "no_input", nullptr)}));
  EXPECT_EQ(response.finish_reason, FinishReason::kToolCalls);
  EXPECT_EQ(response.usage, (core::Usage{10, 4, 14, 3, 2}));

  EXPECT_EQ(parse(R"({"content":[{"type":"thinking","thinking":"only"}]})").message.text(),
            "[thinking]\nonly\n[/thinking]\n");
  const core::ChatResponse empty = parse(R"({"content":[]})");
  EXPECT_TRUE(empty.message.content.empty());
  EXPECT_EQ(empty.usage, core::Usage{});
}

TEST(AnthropicReply, UnwrapsTheSubmittedResponse) {
  const core::ChatResponse submitted = parse(R"({"stop_reason": "tool_use", "content": [
      {"type": "text", "text": "replaced"},
      {"type": "tool_use", "id": "a", "name": "tarnwick__submit_response", "input": {"first": 1}},
      {"type": "tool_use", "id": "b", "name": "tarnwick__submit_response", "input": {"z": 1, "a": [true]}}]})");
  EXPECT_EQ(submitted.message.text(), R"({"a":[true],"z":1})");
  EXPECT_TRUE(submitted.message.tool_calls.empty());
  EXPECT_EQ(submitted.finish_reason, FinishReason::kStop);

  const core::ChatResponse beside_a_call = parse(R"({"stop_reason": "tool_use", "content": [
      {"type": "thinking", "thinking": "t"},
      {"type": "tool_use", "id": "a", "name": "tarnwick__submit_response", "input": "plain"},
      {"type": "tool_use", "id": "b", "name": "other", "input": {}}]})");
  EXPECT_EQ(beside_a_call.message.text(), "[thinking]\nt\n[/thinking]\n\"plain\"");
  EXPECT_EQ(beside_a_call.message.tool_calls.size(), 1u);
  EXPECT_EQ(beside_a_call.finish_reason, FinishReason::kToolCalls);
}

TEST(AnthropicReply, MapsStopReasonsAndCounts) {
  struct Case {
    const char* reply;
    FinishReason reason;
    core::Usage usage;
  };
  const Case cases[] = {
      {R"({"content":[]})", FinishReason::kStop, {}},
      {R"({"content":[],"stop_reason":"end_turn"})", FinishReason::kStop, {}},
      {R"({"content":[],"stop_reason":"stop_sequence"})", FinishReason::kStop, {}},
      {R"({"content":[],"stop_reason":"max_tokens"})", FinishReason::kLength, {}},
      {R"({"content":[],"stop_reason":"tool_use"})", FinishReason::kStop, {}},
      {R"({"content":[],"stop_reason":"refusal"})", FinishReason::kOther, {}},
      {R"({"content":[],"stop_reason":null})", FinishReason::kStop, {}},
      {R"({"content":[],"usage":{"input_tokens":-1,"output_tokens":2.0,"cache_read_input_tokens":"3"}})",
       FinishReason::kStop, {}},
      {R"({"content":[],"usage":{"input_tokens":4294967295,"output_tokens":2}})", FinishReason::kStop,
       {4294967295u, 2, 1, 0, 0}},
      {R"({"content":[],"usage":{"input_tokens":4294967301}})", FinishReason::kStop, {5, 0, 5, 0, 0}},
  };
  for (const Case& test_case : cases) {
    const core::ChatResponse response = parse(test_case.reply);
    EXPECT_EQ(response.finish_reason, test_case.reason) << test_case.reply;
    EXPECT_EQ(response.usage, test_case.usage) << test_case.reply;
  }
  for (const char* reply : {"[]", "{}", R"({"content":{}})", R"({"content":"text"})"}) {
    try {
      parse(reply);
      ADD_FAILURE() << reply;
    } catch (const core::Error& error) {
      EXPECT_STREQ(error.what(), "provider error: missing content blocks");
    }
  }
}

}  // namespace
}  // namespace tarnwick::providers::anthropic
