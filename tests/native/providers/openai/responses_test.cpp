/*
 * Checks both directions of the OpenAI Responses translation: chat messages and options into a
 * request body, and a reply body into a ChatResponse. The request side compares the whole
 * serialized body, so an added, dropped or renamed field fails just as a wrong value does. The
 * reply side passes JSON literals straight to the static parse_reply and needs no configured
 * provider. A last test pins the error that stream raises in place of sending anything.
 */
#include "tarnwick/providers/openai/responses.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tarnwick::providers::openai {
namespace {

using core::ContentPart;
using core::Json;
using core::Message;
using core::Role;

// Only the two optional settings vary between tests; passing nullopt must leave their keys out of
// the body altogether. The base URL is a loopback address, so a request sent by mistake would stay
// on this machine.
OpenAIResponsesConfig config_with(std::optional<std::string> instructions, std::optional<std::string> previous) {
  OpenAIResponsesConfig config;
  config.api_key = "sk-test";
  config.base_url = "http://127.0.0.1:1/v1";
  config.model = "gpt-test";
  config.instructions = std::move(instructions);
  config.previous_response_id = std::move(previous);
  return config;
}

TEST(OpenAIResponsesRequest, WritesOneInputItemPerMessage) {
  const OpenAIResponses responses(config_with("Answer in French.", "resp_1"));
  Message assistant = Message::from_text(Role::kAssistant, "Let me look.");
  // The expected body has no item for this call: the assistant message contributes its text alone,
  // under the type output_text where the other roles use input_text.
  core::ToolCall call;
  call.id = "call_1";
  call.name = "search";
  call.arguments = Json{{"q", "x"}};
  assistant.tool_calls.push_back(call);
  Message tool;
  tool.role = Role::kTool;
  // A tool result goes out as one string, so the parts are joined with nothing between them: "4"
  // and "2" become "42".
  tool.content = {ContentPart::from_text("4"), ContentPart::from_text("2")};
  tool.tool_call_id = "call_1";
  Message user;
  user.role = Role::kUser;
  // An image URL is passed on as it stands, while base64 data is folded into a data URL built from
  // its media type, here data:image/jpeg;base64,/9j/.
  user.content = {ContentPart::from_text("What is this?"), ContentPart::from_image(core::ImageSource::from_url("https://x/y.png")),
                  ContentPart::from_image(core::ImageSource::from_base64("image/jpeg", "/9j/"))};
  // Without a tool_call_id the item is still written, with an empty call_id.
  Message no_id_tool = Message::from_text(Role::kTool, "orphan");
  // A message without content keeps its place in the input as an item with an empty content array.
  Message empty;
  empty.role = Role::kSystem;
  const std::vector<Message> messages = {Message::from_text(Role::kSystem, "Be brief."), user, assistant, tool,
                                         no_id_tool, empty};
  core::ChatOptions options;
  // The float is widened to a double before it is printed, which is why the body shows
  // 0.699999988079071 and not 0.7; 1.0 is exact and survives unchanged.
  options.temperature = 0.7F;
  options.top_p = 1.0F;
  options.max_tokens = 100;
  // The stop list, the seed and the response format are set so that the comparison proves they
  // stay out of the body.
  options.stop = std::vector<std::string>{"never sent"};
  options.seed = 7;
  options.response_format = Json{{"type", "json_object"}};
  options.tool_choice = Json("required");
  core::ToolSchema search;
  search.name = "search";
  search.description = "Searches.";
  search.parameters = Json{{"type", "object"}};
  options.tools = {search};
  EXPECT_EQ(core::to_json_text(responses.build_request(messages, options)),
            R"({"input":[{"content":[{"text":"Be brief.","type":"input_text"}],"role":"system"},)"
            R"({"content":[{"text":"What is this?","type":"input_text"},{"image_url":"https://x/y.png","type":"input_image"},)"
            R"({"image_url":"data:image/jpeg;base64,/9j/","type":"input_image"}],"role":"user"},)"
            R"({"content":[{"text":"Let me look.","type":"output_text"}],"role":"assistant"},)"
            R"({"call_id":"call_1","output":"42","type":"function_call_output"},)"
            R"({"call_id":"","output":"orphan","type":"function_call_output"},{"content":[],"role":"system"}],)"
            R"("instructions":"Answer in French.","max_output_tokens":100,"model":"gpt-test",)"
            R"("previous_response_id":"resp_1","temperature":0.699999988079071,"tool_choice":"required",)"
            R"("tools":[{"description":"Searches.","name":"search","parameters":{"type":"object"},"type":"function"}],)"
            R"("top_p":1.0})");
  // With no optional settings and default options, just input and model remain; unset values are
  // omitted, not written as null.
  const OpenAIResponses bare(config_with(std::nullopt, std::nullopt));
  const std::vector<Message> greeting = {Message::from_text(Role::kUser, "Hi")};
  EXPECT_EQ(core::to_json_text(bare.build_request(greeting, {})),
            R"({"input":[{"content":[{"text":"Hi","type":"input_text"}],"role":"user"}],"model":"gpt-test"})");
}

TEST(OpenAIResponsesReply, ReadsOutputItems) {
  // The items mix usable and malformed entries, since parsing has to skip what it cannot read and
  // not throw. Both "output_text" and "text" parts count, so "Hel" and "lo" join to "Hello"; the
  // refusal, the bare string and the part without text add nothing.
  const Json reply = Json::parse(R"({"id": "resp_9", "model": "other", "status": "incomplete",
    "output": [
      {"type": "reasoning", "summary": []},
      {"type": "message", "content": [{"type": "output_text", "text": "Hel"}, {"type": "refusal", "refusal": "no"},
                                       {"type": "text", "text": "lo"}, "odd", {"type": "output_text"}]},
      {"type": "function_call", "call_id": "c1", "name": "f", "arguments": "{\"a\":1}"},
      {"type": "function_call", "call_id": 5, "arguments": "nope"},
      {"type": "function_call"},
      {"no type": true}, 7],
    "usage": {"input_tokens": 11, "output_tokens": 5, "total_tokens": 16}})");
  const core::ChatResponse response = OpenAIResponses::parse_reply(reply, "gpt-test");
  EXPECT_EQ(response.message.text(), "Hello");
  // Each function_call item yields a call, even the one that has no other field.
  ASSERT_EQ(response.message.tool_calls.size(), 3u);
  EXPECT_EQ(response.message.tool_calls[0].id, "c1");
  EXPECT_EQ(*response.message.tool_calls[0].arguments, (Json{{"a", 1}}));
  // A call_id that is a number, here 5, is not converted to text but read as empty.
  EXPECT_EQ(response.message.tool_calls[1].id, "");
  // Arguments arrive as JSON inside a string. Text that does not parse, such as "nope", becomes
  // null, and so does a missing field.
  EXPECT_TRUE(response.message.tool_calls[1].arguments->is_null());
  EXPECT_TRUE(response.message.tool_calls[2].arguments->is_null());
  // Tool calls outrank the status: "incomplete" alone means kLength, as the table below shows, but
  // not when the reply also holds calls.
  EXPECT_EQ(response.finish_reason, core::FinishReason::kToolCalls);
  EXPECT_EQ(response.usage, (core::Usage{11, 5, 16, 0, 0}));
  // The model is taken from the argument; the reply's own "other" is ignored.
  EXPECT_EQ(response.model, "gpt-test");

  struct Case {
    const char* reply;
    core::FinishReason reason;
  };
  const Case statuses[] = {{R"({"output":[],"status":"incomplete"})", core::FinishReason::kLength},
                           {R"({"output":[],"status":"completed"})", core::FinishReason::kStop},
                           {R"({"output":[]})", core::FinishReason::kStop}};
  for (const Case& test_case : statuses) {
    const core::ChatResponse plain = OpenAIResponses::parse_reply(Json::parse(test_case.reply), "m");
    EXPECT_EQ(plain.finish_reason, test_case.reason) << test_case.reply;
    EXPECT_TRUE(plain.message.content.empty());
    EXPECT_EQ(plain.usage, core::Usage{});
  }
  // Output has to be an array: a reply that is not an object, a missing key, an object and a null
  // all give the same error.
  for (const char* missing : {"[]", "{}", R"({"output":{}})", R"({"output":null})"}) {
    try {
      OpenAIResponses::parse_reply(Json::parse(missing), "m");
      ADD_FAILURE() << missing;
    } catch (const core::Error& error) {
      EXPECT_STREQ(error.what(), "provider error: responses: missing output");
    }
  }
}

TEST(OpenAIResponses, RefusesToStreamWithoutARequest) {
  OpenAIResponsesConfig config = config_with(std::nullopt, std::nullopt);
  // An attempt to use this URL would fail with some other text, so the exact message below shows
  // that the refusal comes first.
  config.base_url = "not a url";
  bool hook_called = false;
  // The hook holds a reference to hook_called, which must therefore be declared before the
  // provider and outlive it.
  config.on_request = std::make_shared<common::OnRequestHook>([&](std::string_view, const Json&) { hook_called = true; });
  OpenAIResponses responses(std::move(config));
  try {
    responses.stream({Message::from_text(Role::kUser, "Hi")}, {});
    FAIL() << "stream did not refuse";
  } catch (const core::Error& error) {
    EXPECT_STREQ(error.what(),
                 "provider error: OpenAIResponses streaming not yet implemented; use invoke() or OpenAIChat::stream");
  }
  EXPECT_FALSE(hook_called);
}

}  // namespace
}  // namespace tarnwick::providers::openai
