#include "tarnwick/providers/openai/chat.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tarnwick::providers::openai {
namespace {

using core::ContentPart;
using core::Json;
using core::Message;
using core::Role;

OpenAIChat make_chat() {
  OpenAIChatConfig config;
  config.api_key = "sk-test";
  config.base_url = "http://127.0.0.1:1/v1";
  config.model = "gpt-test";
  return OpenAIChat(std::move(config));
}

std::string body_text(const OpenAIChat& chat, const std::vector<Message>& messages, const core::ChatOptions& options,
                      bool stream = false) {
  return core::to_json_text(chat.build_request(messages, options, stream));
}

core::ToolCall tool_call(std::string id, std::string name, Json arguments) {
  core::ToolCall call;
  call.id = std::move(id);
  call.name = std::move(name);
  call.arguments = std::move(arguments);
  return call;
}

TEST(OpenAIChatRequest, WritesMessagesAsTheChatCompletionsApiTakesThem) {
  const OpenAIChat chat = make_chat();
  Message assistant;
  assistant.role = Role::kAssistant;
  assistant.tool_calls.push_back(tool_call("call_1", "search", Json{{"q", "x y"}, {"limit", 3}}));
  Message tool = Message::from_text(Role::kTool, "42");
  tool.tool_call_id = "call_1";
  tool.name = "search";
  tool.cache = true;
  Message with_image;
  with_image.role = Role::kUser;
  with_image.content = {ContentPart::from_text("look "), ContentPart::from_image(core::ImageSource::from_url("https://x/y.png")),
                        ContentPart::from_image(core::ImageSource::from_base64("image/png", "iVBORw0=")),
                        ContentPart::from_text("twice")};
  Message two_texts;
  two_texts.role = Role::kUser;
  two_texts.content = {ContentPart::from_text("a"), ContentPart::from_text("b")};
  const std::vector<Message> messages = {Message::from_text(Role::kSystem, "Be brief."), two_texts, assistant, tool,
                                         with_image};
  EXPECT_EQ(body_text(chat, messages, {}),
            R"({"messages":[{"content":"Be brief.","role":"system"},{"content":"ab","role":"user"},)"
            R"({"content":"","role":"assistant","tool_calls":[{"function":{"arguments":"{\"limit\":3,\"q\":\"x y\"}",)"
            R"("name":"search"},"id":"call_1","type":"function"}]},)"
            R"({"content":"42","name":"search","role":"tool","tool_call_id":"call_1"},)"
            R"({"content":[{"text":"look ","type":"text"},{"image_url":{"url":"https://x/y.png"},"type":"image_url"},)"
            R"({"image_url":{"url":"data:image/png;base64,iVBORw0="},"type":"image_url"},{"text":"twice","type":"text"}],)"
            R"("role":"user"}],"model":"gpt-test","stream":false})");
}

TEST(OpenAIChatRequest, SendsEveryOption) {
  const OpenAIChat chat = make_chat();
  const std::vector<Message> messages = {Message::from_text(Role::kUser, "Hi")};
  core::ChatOptions options;
  options.temperature = 0.7F;
  options.top_p = 0.5F;
  options.max_tokens = 256;
  options.stop = std::vector<std::string>{"END", "\n\n"};
  options.seed = 18446744073709551615ULL;
  core::ToolSchema search;
  search.name = "search";
  search.description = "Searches.";
  search.parameters = Json{{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}};
  options.tools = {search};
  options.response_format = Json{{"type", "json_object"}};
  options.tool_choice = Json("auto");
  EXPECT_EQ(body_text(chat, messages, options, true),
            R"({"max_tokens":256,"messages":[{"content":"Hi","role":"user"}],"model":"gpt-test",)"
            R"("response_format":{"type":"json_object"},"seed":18446744073709551615,"stop":["END","\n\n"],)"
            R"("stream":true,"temperature":0.699999988079071,"tool_choice":"auto",)"
            R"("tools":[{"function":{"description":"Searches.","name":"search",)"
            R"("parameters":{"properties":{"q":{"type":"string"}},"type":"object"}},"type":"function"}],"top_p":0.5})");

  struct Case {
    float temperature;
    const char* written;
  };
  const Case temperatures[] = {{0.5F, "0.5"},
                               {0.7F, "0.699999988079071"},
                               {0.0F, "0.0"},
                               {std::nanf(""), "null"},
                               {std::numeric_limits<float>::infinity(), "null"}};
  for (const Case& test_case : temperatures) {
    core::ChatOptions only_temperature;
    only_temperature.temperature = test_case.temperature;
    const std::string body = body_text(chat, messages, only_temperature);
    EXPECT_NE(body.find(std::string("\"temperature\":") + test_case.written + "}"), std::string::npos) << body;
  }
  core::ChatOptions empty_stop;
  empty_stop.stop = std::vector<std::string>{};
  EXPECT_NE(body_text(chat, messages, empty_stop).find(R"("stop":[])"), std::string::npos);
}

TEST(OpenAIChatReply, ReadsTextToolCallsFinishReasonAndUsage) {
  const Json reply = Json::parse(R"({
    "model": "another-model",
    "choices": [{"message": {"role": "assistant", "content": "Hello", "tool_calls": [
        {"id": "c1", "type": "function", "function": {"name": "f", "arguments": "{\"a\": 1}"}},
        {"id": "c2", "function": {"name": "g", "arguments": "not json"}},
        {"function": {"name": "dropped", "arguments": "{}"}},
        {"id": "c3", "function": {"name": "h", "arguments": ""}},
        {"id": "c4", "function": {"name": "no arguments"}},
        "not an object"]},
      "finish_reason": "tool_calls"}, {"message": {"content": "ignored"}}],
    "usage": {"prompt_tokens": 7, "completion_tokens": 3, "total_tokens": 10}})");
  const core::ChatResponse response = OpenAIChat::parse_reply(reply, "gpt-test");
  EXPECT_EQ(response.model, "gpt-test");
  EXPECT_EQ(response.message.role, Role::kAssistant);
  EXPECT_EQ(response.message.content, std::vector<ContentPart>{ContentPart::from_text("Hello")});
  const std::vector<core::ToolCall> expected_calls = {tool_call("c1", "f", Json{{"a", 1}}),
                                                      tool_call("c2", "g", nullptr), tool_call("c3", "h", nullptr)};
  EXPECT_EQ(response.message.tool_calls, expected_calls);
  EXPECT_EQ(response.finish_reason, core::FinishReason::kToolCalls);
  EXPECT_EQ(response.usage, (core::Usage{7, 3, 10, 0, 0}));
  EXPECT_FALSE(response.message.tool_call_id);
  EXPECT_FALSE(response.message.cache);
}

TEST(OpenAIChatReply, ReadsFinishReasonsAndCountsLeniently) {
  struct Case {
    const char* reply;
    core::FinishReason reason;
    core::Usage usage;
  };
  const Case cases[] = {
      {R"({"choices":[{"message":{}}]})", core::FinishReason::kStop, {}},
      {R"({"choices":[{"message":{},"finish_reason":"length"}]})", core::FinishReason::kLength, {}},
      {R"({"choices":[{"message":{},"finish_reason":"function_call"}]})", core::FinishReason::kToolCalls, {}},
      {R"({"choices":[{"message":{},"finish_reason":"content_filter"}]})", core::FinishReason::kContentFilter, {}},
      {R"({"choices":[{"message":{},"finish_reason":"eos"}]})", core::FinishReason::kOther, {}},
      {R"({"choices":[{"message":{},"finish_reason":7}]})", core::FinishReason::kStop, {}},
      {R"({"choices":[{"message":{}}],"usage":{"total_tokens":12}})", core::FinishReason::kStop, {0, 0, 12, 0, 0}},
      {R"({"choices":[{"message":{}}],"usage":{"prompt_tokens":-1,"completion_tokens":2.0,"total_tokens":"3"}})",
       core::FinishReason::kStop, {}},
      {R"({"choices":[{"message":{}}],"usage":{"prompt_tokens":4294967301}})", core::FinishReason::kStop,
       {5, 0, 0, 0, 0}},
  };
  for (const Case& test_case : cases) {
    const core::ChatResponse response = OpenAIChat::parse_reply(Json::parse(test_case.reply), "m");
    EXPECT_EQ(response.finish_reason, test_case.reason) << test_case.reply;
    EXPECT_EQ(response.usage, test_case.usage) << test_case.reply;
  }
  for (const char* empty : {R"({"choices":[{"message":null}]})", R"({"choices":[{"message":{"content":null}}]})",
                            R"({"choices":[{"message":{"content":[{"type":"text","text":"x"}]}}]})"}) {
    const core::ChatResponse response = OpenAIChat::parse_reply(Json::parse(empty), "m");
    EXPECT_TRUE(response.message.content.empty()) << empty;
    EXPECT_TRUE(response.message.tool_calls.empty()) << empty;
  }
}

TEST(OpenAIChatReply, RefusesRepliesWithoutAChoiceOrMessage) {
  struct Case {
    const char* reply;
    const char* error;
  };
  const Case cases[] = {
      {"[]", "provider error: missing choices"},
      {"{}", "provider error: missing choices"},
      {R"({"choices":{}})", "provider error: missing choices"},
      {R"({"choices":[]})", "provider error: missing choices"},
      {R"({"choices":["x"]})", "provider error: missing message"},
      {R"({"choices":[{"finish_reason":"stop"}]})", "provider error: missing message"},
  };
  for (const Case& test_case : cases) {
    try {
      OpenAIChat::parse_reply(Json::parse(test_case.reply), "m");
      ADD_FAILURE() << test_case.reply;
    } catch (const core::Error& error) {
      EXPECT_EQ(error.kind(), core::ErrorKind::kProvider);
      EXPECT_STREQ(error.what(), test_case.error);
    }
  }
}

}  // namespace
}  // namespace tarnwick::providers::openai
