/*
 * Checks the chat client's two translations without sending anything: messages and options into a
 * request body, and a reply into a ChatResponse. Each direction exists in two forms, one working
 * on the text directly (write_request, read_reply) and one going through a JSON tree
 * (build_request, parse_reply). The helpers body_text and reading_of serve to hold both forms to
 * the same result, and further tests pin exact texts and values. A change to one form therefore
 * has to be matched in the other.
 */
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

// The body as sent (written straight from the typed values), checked against
// the text of the tree the request hook is given.
std::string body_text(const OpenAIChat& chat, const std::vector<Message>& messages, const core::ChatOptions& options,
                      bool stream = false) {
  std::string written = chat.write_request(messages, options, stream);
  // An ASSERT cannot be used in a function that returns a value, so a mismatch is recorded here
  // and the caller still gets the written text for its own checks.
  EXPECT_EQ(written, core::to_json_text(chat.build_request(messages, options, stream)));
  return written;
}

// The reply read straight from its text, or the failure, worded so that the
// two readings can be compared.
std::string reading_of(std::string_view body, bool through_tree) {
  try {
    const core::ChatResponse response = through_tree ? OpenAIChat::parse_reply(core::parse_json(body), "m")
                                                     : OpenAIChat::read_reply(body, "m");
    std::string calls;
    // Each call is flattened to id/name/arguments and a semicolon, such as c/f/{}; so that a
    // difference in order or number shows in the compared text too.
    for (const core::ToolCall& call : response.message.tool_calls) {
      calls += call.id + "/" + call.name + "/" + core::to_json_text(*call.arguments) + ";";
    }
    // The number of parts stands beside the text, because two readings could agree on the text and
    // still split it differently.
    return core::to_json_text(Json{{"text", response.message.text()},
                                   {"parts", response.message.content.size()},
                                   {"calls", calls},
                                   {"finish", core::finish_reason_name(response.finish_reason)},
                                   {"usage", {response.usage.prompt, response.usage.completion, response.usage.total}},
                                   {"model", response.model}});
  } catch (const core::JsonError& error) {
    // Malformed text gets a prefix of its own, so it can never compare equal to a well-formed
    // reply that was refused for its shape.
    return std::string("json error: ") + error.what();
  } catch (const core::Error& error) {
    return std::string("error: ") + error.what();
  }
}

// Passing nullptr as the arguments gives a JSON null, which is how the expected calls below
// express arguments that could not be read.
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
  // The cache mark does not reach the body: the expected text has no field for it.
  tool.cache = true;
  Message with_image;
  with_image.role = Role::kUser;
  // A message with images keeps its parts as a list in their given order, whereas the text-only
  // message below is joined into one string, "a" and "b" becoming "ab".
  with_image.content = {ContentPart::from_text("look "), ContentPart::from_image(core::ImageSource::from_url("https://x/y.png")),
                        ContentPart::from_image(core::ImageSource::from_base64("image/png", "iVBORw0=")),
                        ContentPart::from_text("twice")};
  Message two_texts;
  two_texts.role = Role::kUser;
  two_texts.content = {ContentPart::from_text("a"), ContentPart::from_text("b")};
  const std::vector<Message> messages = {Message::from_text(Role::kSystem, "Be brief."), two_texts, assistant, tool,
                                         with_image};
  // The keys of every object come out in alphabetical order, as the tree stores them, so the
  // direct writer has to emit them in that order as well. The tool call arguments show it: they
  // were given as q, limit and are sent as limit, q, inside a string that holds JSON. An assistant
  // message that only calls tools still has a content field, which is empty.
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
  // 0.7F has no exact binary form, and widened to a double it prints as 0.699999988079071. 0.5F is
  // exact and prints as 0.5.
  options.temperature = 0.7F;
  options.top_p = 0.5F;
  options.max_tokens = 256;
  options.stop = std::vector<std::string>{"END", "\n\n"};
  // This is 2^64 - 1, the largest unsigned 64-bit value. It survives only if the seed stays an
  // unsigned integer all the way, since neither a signed 64-bit integer nor a double can hold it
  // exactly.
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
  // Zero keeps its decimal point, and NaN and infinity, which JSON cannot express, are written as
  // null.
  const Case temperatures[] = {{0.5F, "0.5"},
                               {0.7F, "0.699999988079071"},
                               {0.0F, "0.0"},
                               {std::nanf(""), "null"},
                               {std::numeric_limits<float>::infinity(), "null"}};
  for (const Case& test_case : temperatures) {
    core::ChatOptions only_temperature;
    only_temperature.temperature = test_case.temperature;
    const std::string body = body_text(chat, messages, only_temperature);
    // With no other option set, temperature is the last key in alphabetical order, after messages,
    // model and stream. The closing brace in the search text therefore follows the number directly
    // and stops "0.5" from matching the start of a longer number.
    EXPECT_NE(body.find(std::string("\"temperature\":") + test_case.written + "}"), std::string::npos) << body;
  }
  core::ChatOptions empty_stop;
  // A stop list that is set but empty differs from one that is not set: it is sent as an empty
  // list.
  empty_stop.stop = std::vector<std::string>{};
  EXPECT_NE(body_text(chat, messages, empty_stop).find(R"("stop":[])"), std::string::npos);
}

// No exact text is pinned here. The check is the comparison inside body_text, so the inputs are
// picked for characters and values on which two writers could differ.
TEST(OpenAIChatRequest, WritesTextsAndEdgeCasesAsTheTreeDoes) {
  const OpenAIChat chat = make_chat();
  Message image_only;
  image_only.role = Role::kUser;
  image_only.content = {ContentPart::from_image(core::ImageSource::from_url("https://x/\"q\".png"))};
  Message empty;
  empty.role = Role::kAssistant;
  // The zero byte is added as a string of its own, because a zero inside the literal would end the
  // text there. The last byte, 0xFF, cannot occur in UTF-8, so both writers have to treat invalid
  // bytes alike.
  Message named = Message::from_text(Role::kUser, "quote \" backslash \\ tab \t nul " + std::string(1, '\0') +
                                                      " del \x7f \xc3\xa9 \xff");
  named.name = "n\n";
  Message called;
  called.role = Role::kAssistant;
  // One call has null arguments and the other an array, so arguments need not be an object to be
  // written.
  called.tool_calls = {tool_call("a", "f", nullptr), tool_call("b", "g", Json::array({1.5, "x", Json::object()}))};
  called.content = {ContentPart::from_text("one "), ContentPart::from_text("two")};
  // The first conversation has no messages at all, which covers the empty list.
  const std::vector<std::vector<Message>> conversations = {{}, {image_only, empty}, {named, called}};
  core::ChatOptions options;
  options.temperature = 1e-7F;
  options.top_p = 1.0F;
  options.max_tokens = 0;
  options.seed = 0;
  options.stop = std::vector<std::string>{"\u2028", ""};
  core::ToolSchema bare;
  // The same schema with nothing filled in is listed twice, which covers default fields as well as
  // the separator between tools.
  options.tools = {bare, bare};
  options.response_format = Json(nullptr);
  options.tool_choice = Json{{"type", "function"}, {"function", {{"name", "f"}}}};
  // Each conversation is written once with default options and once with the full set above. The
  // returned text is dropped, since body_text has already compared it.
  for (const std::vector<Message>& messages : conversations) {
    body_text(chat, messages, {}, false);
    body_text(chat, messages, options, true);
  }
}

// Each text is read directly and through the tree, and both readings must agree, down to the
// wording of a failure. Repeated keys need the most care: the last value counts, so the direct
// reader has to give up what it took from an earlier one, even when the later value has the wrong
// type.
TEST(OpenAIChatReply, ReadsTheReplyTextAsTheTreeDoes) {
  // The brackets nest deeper than the reader allows, which the last check of this test pins.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // The cases cover repeated keys at several levels, token counts on both sides of 2^64, text cut
  // off or followed by more, and odd values under the key "ignored". The last group matters
  // because the direct reader may not simply skip a member it has no use for: it has to accept or
  // refuse the value just as the tree does.
  const std::string cases[] = {
      R"({"choices":[{"message":{"content":"Hi","role":"assistant"},"finish_reason":"stop"}],"usage":{"total_tokens":3}})",
      R"({"choices":[{"message":{"content":"a"}}],"choices":[{"message":{"content":"b"}}]})",
      R"({"choices":[{"message":{"content":"a"}}],"choices":[]})",
      R"({"choices":{},"choices":[{"message":{"content":"a","content":null}}]})",
      R"({"choices":[{"message":{"tool_calls":[{"id":"c","function":{"name":"f","arguments":"{}"}}],"tool_calls":5}}]})",
      R"({"choices":[{"message":{"tool_calls":[{"id":"c","id":1,"function":{"name":"f","arguments":"[]"}},)"
      R"({"id":"d","function":{"name":"g","arguments":"1"},"function":{"name":"g"}},)"
      R"({"id":"e","function":{"name":"h","arguments":"{\"a\":[1,2]}"}}]}}]})",
      R"({"choices":[{"message":{},"message":"x","finish_reason":"length","finish_reason":null}]})",
      R"({"choices":[{"finish_reason":"length"},{"message":{}}]})",
      R"({"choices":[{"message":{}}],"usage":{"total_tokens":1},"usage":[]})",
      R"({"choices":[{"message":{}}],"usage":{"prompt_tokens":1,"prompt_tokens":-2,"completion_tokens":1e2}})",
      // Token counts: plain digits are read on their own; every other number
      // as the tree reads it.
      R"({"choices":[{"message":{}}],"usage":{"prompt_tokens":0,"completion_tokens":18446744073709551615,)"
      R"("total_tokens":12345678901234567890}})",
      R"({"choices":[{"message":{}}],"usage":{"prompt_tokens":18446744073709551616,"completion_tokens":1E2,)"
      R"("total_tokens":0.0}})",
      R"({"choices":[{"message":{}}],"usage":{"prompt_tokens":-0,"completion_tokens":7 ,"total_tokens":3e0}})",
      R"({"choices":[{"message":{}}],"usage":{"prompt_tokens":01}})",
      R"({"choices":[{"message":{}}],"usage":{"total_tokens":12)",
      R"({"choices":[{"message":{}}],"usage":{"total_tokens":12x}})",
      R"({"choices":[{"message":{"content":"caf\u00e9 \ud83d\ude00 \"q\""}}]})",
      R"({"choices":[{"message":{}}],"ignored":)" + deep + "}",
      R"({"choices":[{"message":{}}],"ignored":1e999})",
      R"({"choices":[{"message":{}}],"ignored":"\ud800"})",
      "{\"choices\":[{\"message\":{}}],\"ignored\":\"\xff\"}",
      "{\"choices\":[{\"message\":{}}],\"ignored\xc3\":0}",
      R"({"choices":[{"message":{}}],"ignored":[1,]})",
      R"({"choices":[{"message":{}}]} x)",
      R"({"choices":[{"message":{}}])",
      R"({"choices":[{"message":{"content":"x"}}],"choices")",
      R"({"choices" [])",
      R"(["choices"])",
      R"("text")",
      "",
      "  ",
      "{}",
      R"({"choices":["x",{"message":{}}]})",
  };
  for (const std::string& body : cases) {
    EXPECT_EQ(reading_of(body, false), reading_of(body, true)) << body;
  }
  // Agreement alone would also hold if both readings were wrong, so two results are pinned. Here
  // the second of two choices keys must win.
  EXPECT_NE(reading_of(cases[1], false).find(R"("text":"b")"), std::string::npos);
  // The number 17 is a position in the table, so a case inserted before it shifts this check. In
  // that text 38 characters precede the first bracket, so column 165 is the 127th bracket, which
  // is the 128th level when the enclosing object is counted.
  EXPECT_EQ(reading_of(cases[17], false), "json error: recursion limit exceeded at line 1 column 165");
}

TEST(OpenAIChatReply, ReadsTextToolCallsFinishReasonAndUsage) {
  // Only the first choice is read, and the model named in the reply gives way to the one the
  // caller passes.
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
  // Three of the six entries remain. The one without an id, the one without an arguments field and
  // the plain string are dropped. Empty or unparsable arguments keep their call but become null,
  // unlike in the stream decoder, which keeps unparsable text as a JSON string.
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
  // An unknown reason string becomes kOther, while a missing reason or one that is not a string
  // falls back to kStop. The counts -1, 2.0 and "3" all read as 0. A count wider than 32 bits
  // keeps its low 32 bits: 4294967301 is 2^32 + 5 and reads as 5.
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
  // A null message counts as an empty one and is not an error, unlike a missing message key.
  // Content given as a list of parts is not read as text.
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
  // A choices value of the wrong type is reported like a missing one, and a choice that is not an
  // object like one without a message.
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
      // This is reached only when parse_reply returns normally. Unlike FAIL, ADD_FAILURE does not
      // leave the function, so the remaining cases still run.
      ADD_FAILURE() << test_case.reply;
    } catch (const core::Error& error) {
      EXPECT_EQ(error.kind(), core::ErrorKind::kProvider);
      EXPECT_STREQ(error.what(), test_case.error);
    }
  }
}

}  // namespace
}  // namespace tarnwick::providers::openai
