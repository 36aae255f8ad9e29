// Request bodies and reply parsing of the InvokeModel and Converse clients,
// and where requests go.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "tarnwick/core/error.hpp"
#include "tarnwick/providers/bedrock/chat.hpp"
#include "tarnwick/providers/bedrock/embeddings.hpp"

namespace tarnwick::providers::bedrock {
namespace {

using core::ChatOptions;
using core::ContentPart;
using core::ImageSource;
using core::Json;
using core::Message;
using core::Role;

Message text(Role role, std::string content) { return Message::from_text(role, std::move(content)); }

Message with_tool_calls(std::string content, std::vector<core::ToolCall> calls, bool cache = false) {
  Message message = text(Role::kAssistant, std::move(content));
  if (message.content[0].text_if()->empty()) message.content.clear();
  message.tool_calls = std::move(calls);
  message.cache = cache;
  return message;
}

Message tool_answer(std::optional<std::string> id, std::string content) {
  Message message = text(Role::kTool, std::move(content));
  message.tool_call_id = std::move(id);
  return message;
}

Message user_with_image(std::string content) {
  Message message = text(Role::kUser, std::move(content));
  message.content.push_back(ContentPart::from_image(ImageSource::from_url("https://x/y.png")));
  message.content.push_back(ContentPart::from_image(ImageSource::from_base64("image/png", "AAAA")));
  return message;
}

std::string invoke_body(const std::vector<Message>& messages, const ChatOptions& options = {}) {
  return core::to_json_text(BedrockChat::build_request(messages, options, 4096));
}

std::string converse_body(const std::vector<Message>& messages, const ChatOptions& options = {}) {
  return core::to_json_text(BedrockConverseChat::build_request(messages, options, 4096));
}

const core::ToolCall kAdd{"c1", "add", Json{{"a", 1}}};
const core::ToolCall kMul{"c2", "mul", Json::array({2})};

TEST(InvokeRequest, Bodies) {
  ChatOptions limits;
  limits.max_tokens = 100;
  limits.temperature = 0.7f;
  limits.stop = std::vector<std::string>{};
  limits.seed = 9;
  ChatOptions with_tool;
  with_tool.tools.push_back({"add", "adds", Json{{"type", "object"}}});
  Message cached_system = text(Role::kSystem, "A");
  cached_system.cache = true;
  Message empty_user;
  empty_user.role = Role::kUser;

  struct Case {
    std::vector<Message> messages;
    ChatOptions options;
    std::string expected;
  };
  const std::string head = R"({"anthropic_version":"bedrock-2023-05-31","max_tokens":4096,"messages":)";
  const Case cases[] = {
      {{text(Role::kUser, "hi")}, {}, head + R"([{"content":[{"text":"hi","type":"text"}],"role":"user"}]})"},
      {{text(Role::kUser, "hi")}, limits,
       R"({"anthropic_version":"bedrock-2023-05-31","max_tokens":100,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"stop_sequences":[],"temperature":0.699999988079071})"},
      {{cached_system, text(Role::kSystem, ""), text(Role::kUser, "u")}, {},
       head + R"([{"content":[{"text":"u","type":"text"}],"role":"user"}],"system":[{"cache_control":{"type":"ephemeral"},"text":"A","type":"text"}]})"},
      {{text(Role::kSystem, "")}, {}, head + "[]}"},
      {{user_with_image("look")}, {},
       head + R"([{"content":[{"text":"look","type":"text"},{"source":{"type":"url","url":"https://x/y.png"},"type":"image"},{"source":{"data":"AAAA","media_type":"image/png","type":"base64"},"type":"image"}],"role":"user"}]})"},
      {{empty_user}, {}, head + R"([{"content":[{"text":"","type":"text"}],"role":"user"}]})"},
      {{with_tool_calls("", {kAdd, kMul}, true)}, {},
       head + R"([{"content":[{"id":"c1","input":{"a":1},"name":"add","type":"tool_use"},{"cache_control":{"type":"ephemeral"},"id":"c2","input":[2],"name":"mul","type":"tool_use"}],"role":"assistant"}]})"},
      {{with_tool_calls("let me", {kAdd})}, {},
       head + R"([{"content":[{"text":"let me","type":"text"},{"id":"c1","input":{"a":1},"name":"add","type":"tool_use"}],"role":"assistant"}]})"},
      {{tool_answer(std::nullopt, "42"), tool_answer("c1", "7")}, {},
       head + R"([{"content":[{"content":"42","tool_use_id":"","type":"tool_result"}],"role":"user"},{"content":[{"content":"7","tool_use_id":"c1","type":"tool_result"}],"role":"user"}]})"},
      {{text(Role::kUser, "a"), text(Role::kUser, "b")}, with_tool,
       head + R"([{"content":[{"text":"a","type":"text"}],"role":"user"},{"content":[{"text":"b","type":"text"}],"role":"user"}],"tools":[{"description":"adds","input_schema":{"type":"object"},"name":"add"}]})"},
  };
  for (const Case& item : cases) EXPECT_EQ(invoke_body(item.messages, item.options), item.expected);
}

TEST(InvokeReply, Parsing) {
  const core::ChatResponse response = BedrockChat::parse_reply(
      Json::parse(R"({"content":[{"type":"text","text":"Hel"},7,{"text":"x"},{"type":"text","text":"lo"},
        {"type":"tool_use"},{"type":"tool_use","id":"t","name":"n","input":{"k":true}},{"type":"thinking"}],
        "stop_reason":"stop_sequence","model":"ignored",
        "usage":{"input_tokens":4294967297,"output_tokens":2,"cache_creation_input_tokens":-1,"cache_read_input_tokens":1.5}})"),
      "my-model");
  EXPECT_EQ(response.message.text(), "Hello");
  EXPECT_EQ(response.model, "my-model");
  ASSERT_EQ(response.message.tool_calls.size(), 2u);
  EXPECT_EQ(response.message.tool_calls[0], (core::ToolCall{"", "", Json()}));
  EXPECT_EQ(response.message.tool_calls[1], (core::ToolCall{"t", "n", Json{{"k", true}}}));
  EXPECT_EQ(response.finish_reason, core::FinishReason::kStop);
  EXPECT_EQ(response.usage, (core::Usage{1, 2, 3, 0, 0}));

  const core::ChatResponse empty = BedrockChat::parse_reply(Json::parse(R"({"content":[]})"), "m");
  EXPECT_TRUE(empty.message.content.empty());
  EXPECT_EQ(empty.finish_reason, core::FinishReason::kStop);
  EXPECT_EQ(empty.usage, core::Usage{});

  const std::pair<const char*, core::FinishReason> reasons[] = {
      {"end_turn", core::FinishReason::kStop},   {"tool_use", core::FinishReason::kToolCalls},
      {"max_tokens", core::FinishReason::kLength}, {"refusal", core::FinishReason::kOther}};
  for (const auto& [reason, expected] : reasons) {
    EXPECT_EQ(BedrockChat::parse_reply({{"content", Json::array()}, {"stop_reason", reason}}, "m").finish_reason,
              expected);
  }
  EXPECT_EQ(BedrockChat::parse_reply({{"content", Json::array()}, {"stop_reason", 3}}, "m").finish_reason,
            core::FinishReason::kStop);
  for (const char* reply : {R"({"content":"x"})", "[]", "{}"}) {
    try {
      BedrockChat::parse_reply(Json::parse(reply), "m");
      ADD_FAILURE() << reply;
    } catch (const core::Error& error) {
      EXPECT_STREQ(error.what(), "provider error: bedrock: missing content blocks");
    }
  }
}

TEST(ConverseRequest, Bodies) {
  ChatOptions sampling;
  sampling.max_tokens = 100;
  sampling.temperature = 0.5f;
  sampling.top_p = 0.9f;
  sampling.stop = std::vector<std::string>{};
  sampling.tool_choice = Json("auto");
  ChatOptions with_tool;
  with_tool.tools.push_back({"add", "adds", Json{{"type", "object"}}});
  Message image_only;
  image_only.role = Role::kUser;
  image_only.content.push_back(ContentPart::from_image(ImageSource::from_url("https://x")));

  struct Case {
    std::vector<Message> messages;
    ChatOptions options;
    std::string expected;
  };
  const Case cases[] = {
      {{text(Role::kUser, "hi")}, {},
       R"({"inferenceConfig":{"maxTokens":4096},"messages":[{"content":[{"text":"hi"}],"role":"user"}]})"},
      {{text(Role::kUser, "hi")}, sampling,
       R"({"inferenceConfig":{"maxTokens":100,"stopSequences":[],"temperature":0.5,"topP":0.8999999761581421},"messages":[{"content":[{"text":"hi"}],"role":"user"}]})"},
      {{tool_answer("t1", "42"), tool_answer(std::nullopt, "")}, {},
       R"({"inferenceConfig":{"maxTokens":4096},"messages":[{"content":[{"toolResult":{"content":[{"text":"42"}],"toolUseId":"t1"}}],"role":"user"},{"content":[{"toolResult":{"content":[{"text":""}],"toolUseId":""}}],"role":"user"}]})"},
      {{with_tool_calls("", {kAdd})}, {},
       R"({"inferenceConfig":{"maxTokens":4096},"messages":[{"content":[{"toolUse":{"input":{"a":1},"name":"add","toolUseId":"c1"}}],"role":"assistant"}]})"},
      {{image_only, user_with_image("look")}, {},
       R"({"inferenceConfig":{"maxTokens":4096},"messages":[{"content":[],"role":"user"},{"content":[{"text":"look"}],"role":"user"}]})"},
      {{text(Role::kUser, "a"), text(Role::kSystem, "S"), text(Role::kUser, "b")}, {},
       R"({"inferenceConfig":{"maxTokens":4096},"messages":[{"content":[{"text":"a"}],"role":"user"},{"content":[{"text":"b"}],"role":"user"}],"system":[{"text":"S"}]})"},
      {{text(Role::kSystem, "")}, with_tool,
       R"({"inferenceConfig":{"maxTokens":4096},"messages":[],"system":[],"toolConfig":{"tools":[{"toolSpec":{"description":"adds","inputSchema":{"json":{"type":"object"}},"name":"add"}}]}})"},
  };
  for (const Case& item : cases) EXPECT_EQ(converse_body(item.messages, item.options), item.expected);
}

TEST(ConverseReply, Parsing) {
  const core::ChatResponse response = BedrockConverseChat::parse_reply(
      Json::parse(R"({"output":{"message":{"role":"assistant","content":[{"text":"Hel"},{"text":"lo"},{"toolUse":{}},
        {"toolUse":{"toolUseId":"t","name":"n","input":[1]}},{"toolUse":5},{"image":{}},"x"]}},
        "stopReason":"content_filtered","usage":{"inputTokens":10,"outputTokens":5,"totalTokens":99}})"),
      "m");
  EXPECT_EQ(response.message.text(), "Hello");
  ASSERT_EQ(response.message.tool_calls.size(), 3u);
  EXPECT_EQ(response.message.tool_calls[0], (core::ToolCall{"", "", Json()}));
  EXPECT_EQ(response.message.tool_calls[1], (core::ToolCall{"t", "n", Json::array({1})}));
  EXPECT_EQ(response.message.tool_calls[2], (core::ToolCall{"", "", Json()}));
  EXPECT_EQ(response.finish_reason, core::FinishReason::kContentFilter);
  EXPECT_EQ(response.usage, (core::Usage{10, 5, 99, 0, 0}));

  const core::ChatResponse bare = BedrockConverseChat::parse_reply(Json::parse(R"({"output":{"message":{}}})"), "m");
  EXPECT_TRUE(bare.message.content.empty());
  EXPECT_TRUE(bare.message.tool_calls.empty());
  EXPECT_EQ(bare.finish_reason, core::FinishReason::kStop);
  EXPECT_EQ(bare.usage, core::Usage{});
  EXPECT_EQ(BedrockConverseChat::parse_reply({{"output", {{"message", {}}}}, {"stopReason", "guardrail"}}, "m")
                .finish_reason,
            core::FinishReason::kOther);

  const std::pair<const char*, const char*> failures[] = {
      {"{}", "provider error: converse: missing output"},
      {"[1]", "provider error: converse: missing output"},
      {R"({"output":"x"})", "provider error: converse: missing output.message"},
      {R"({"output":{}})", "provider error: converse: missing output.message"},
  };
  for (const auto& [reply, expected] : failures) {
    try {
      BedrockConverseChat::parse_reply(Json::parse(reply), "m");
      ADD_FAILURE() << reply;
    } catch (const core::Error& error) {
      EXPECT_STREQ(error.what(), expected);
    }
  }
}

TEST(Endpoint, Resolution) {
  struct Case {
    std::optional<std::string> override_url;
    std::string host, base_url;
  };
  const Case cases[] = {
      {std::nullopt, "bedrock-runtime.eu-west-1.amazonaws.com", "https://bedrock-runtime.eu-west-1.amazonaws.com"},
      {"http://localhost:4566///", "localhost:4566", "http://localhost:4566"},
      {"https://proxy.example/prefix/bedrock/", "proxy.example", "https://proxy.example/prefix/bedrock"},
      // User information travels as Basic authorization, never in the signed Host.
      {"https://user@host:8443", "host:8443", "https://user@host:8443"},
      {"http://user:pa%2Fss@gateway/aws", "gateway", "http://user:pa%2Fss@gateway/aws"},
      {"no-scheme/path", "no-scheme", "no-scheme/path"},
  };
  for (const Case& item : cases) {
    const Endpoint endpoint = resolve_endpoint(item.override_url, "eu-west-1");
    EXPECT_EQ(endpoint.host, item.host);
    EXPECT_EQ(endpoint.base_url, item.base_url);
  }
}

TEST(EmbeddingReplies, TitanAndCohereForms) {
  EXPECT_EQ(BedrockEmbeddings::parse_titan_reply(Json::parse(R"({"embedding":[1,"x",2.5,null]})")),
            (core::Embedding{1.0f, 2.5f}));
  EXPECT_TRUE(BedrockEmbeddings::parse_titan_reply(Json::parse(R"({"embedding":[]})")).empty());
  const std::vector<core::Embedding> rows{{1, 2}, {3}};
  EXPECT_EQ(BedrockEmbeddings::parse_cohere_reply(Json::parse(R"({"embeddings":[[1,2],[3]]})")), rows);
  EXPECT_EQ(BedrockEmbeddings::parse_cohere_reply(Json::parse(R"({"embeddings":{"float":[[1,2],[3]]}})")), rows);
  const std::pair<const char*, const char*> failures[] = {
      {R"({"embedding":"x"})", "provider error: titan embed: missing `embedding`"},
      {R"({"embeddings":{"int8":[[1]]}})", "provider error: cohere bedrock embed: missing `embeddings`"},
      {R"({"embeddings":7})", "provider error: cohere bedrock embed: missing `embeddings`"},
      {R"({"embeddings":[[1],2]})", "provider error: cohere bedrock embed: row not array"},
      {R"({"embedding":[1e39]})", "provider error: titan embed: value 1e+39 is beyond the range of a 32-bit float"},
      {R"({"embeddings":[[1],[-1e39]]})",
       "provider error: cohere bedrock embed: value -1e+39 is beyond the range of a 32-bit float"},
  };
  for (const auto& [reply, expected] : failures) {
    try {
      const Json value = Json::parse(reply);
      if (value.contains("embedding")) {
        BedrockEmbeddings::parse_titan_reply(value);
      } else {
        BedrockEmbeddings::parse_cohere_reply(value);
      }
      ADD_FAILURE() << reply;
    } catch (const core::Error& error) {
      EXPECT_STREQ(error.what(), expected);
    }
  }
}

}  // namespace
}  // namespace tarnwick::providers::bedrock
