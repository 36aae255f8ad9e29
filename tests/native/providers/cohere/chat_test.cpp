/*
 * Checks the JSON that CohereChat builds from messages and options, and what it and
 * CohereEmbeddings read out of whole replies. Nothing is sent: build_request returns the body for
 * expect_body to compare, and the parse_reply functions are static and take parsed JSON. The reply
 * tests lean on odd input, to fix which oddities are skipped or defaulted and which throw a
 * core::Error.
 */
#include "tarnwick/providers/cohere/chat.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <string>
#include <vector>

#include "support/provider_calls.hpp"

#include "tarnwick/providers/cohere/embeddings.hpp"

namespace tarnwick::providers::cohere {
namespace {

using core::ContentPart;
using core::FinishReason;
using core::Json;
using testing::tool_call;
using testing::expect_body;
using core::Message;
using core::Role;

// Only the model shows up in the bodies these tests compare; the key and the loopback address just
// fill the configuration.
CohereChat make_chat() {
  CohereChatConfig config;
  config.api_key = "co-test";
  config.base_url = "http://127.0.0.1:1";
  config.model = "command-test";
  return CohereChat(std::move(config));
}

// Text parts are joined, "look " and "here" making "look here", while the image, the name and the
// cache mark are left out. Assistant text goes out as tool_plan when the message has calls and as
// content when it has none. Arguments are sent as JSON text with sorted keys, so "a" precedes "q",
// and null becomes the string "null". A tool result without a call id sends an empty one.
TEST(CohereRequest, SendsEachMessageAsItsText) {
  Message with_image;
  with_image.role = Role::kUser;
  with_image.content = {ContentPart::from_text("look "), ContentPart::from_image(core::ImageSource::from_url("u")),
                        ContentPart::from_text("here")};
  with_image.name = "ann";
  with_image.cache = true;
  Message calls = Message::from_text(Role::kAssistant, "I will search.");
  calls.tool_calls = {tool_call("c1", "search", Json{{"q", "x"}, {"a", 1}}), tool_call("c2", "clock", nullptr)};
  Message result = Message::from_text(Role::kTool, "42");
  result.tool_call_id = "c1";
  const std::vector<Message> messages = {Message::from_text(Role::kSystem, "Be brief."), with_image, calls, result,
                                         Message::from_text(Role::kTool, "now"),
                                         Message::from_text(Role::kAssistant, "Done.")};
  expect_body(make_chat().build_request(messages, {}, false), R"({
    "model": "command-test", "stream": false,
    "messages": [
      {"role": "system", "content": "Be brief."},
      {"role": "user", "content": "look here"},
      {"role": "assistant", "tool_plan": "I will search.", "tool_calls": [
        {"id": "c1", "type": "function", "function": {"name": "search", "arguments": "{\"a\":1,\"q\":\"x\"}"}},
        {"id": "c2", "type": "function", "function": {"name": "clock", "arguments": "null"}}]},
      {"role": "tool", "tool_call_id": "c1", "content": "42"},
      {"role": "tool", "tool_call_id": "", "content": "now"},
      {"role": "assistant", "content": "Done."}]})");
}

// The seed, tool_choice and response_format are set but must be absent from the body. JSON has no
// NaN, so top_p goes out as null. 0.7F is not exactly 0.7 and, widened to double, is written
// 0.699999988079071.
TEST(CohereRequest, SendsTheOptionsItTakesAndNoOthers) {
  const std::vector<Message> hi = {Message::from_text(Role::kUser, "Hi")};
  core::ChatOptions options;
  options.temperature = 0.7F;
  options.top_p = std::nanf("");
  options.max_tokens = 100;
  options.stop = std::vector<std::string>{"END"};
  options.seed = 7;
  options.tool_choice = Json("auto");
  options.response_format = Json{{"type", "json_object"}};
  options.tools = {core::ToolSchema{"search", "Searches.", Json{{"type", "object"}}}};
  expect_body(make_chat().build_request(hi, options, true), R"({
    "model": "command-test", "stream": true, "messages": [{"role": "user", "content": "Hi"}],
    "max_tokens": 100, "p": null, "stop_sequences": ["END"], "temperature": 0.699999988079071,
    "tools": [{"type": "function", "function": {"name": "search", "description": "Searches.",
                                                "parameters": {"type": "object"}}}]})");
  // A stop list that is set but empty is still sent, as []; options left unset add no key.
  core::ChatOptions empty;
  empty.stop = std::vector<std::string>{};
  expect_body(make_chat().build_request(hi, empty, false),
              R"({"model": "command-test", "stream": false, "messages": [{"role": "user", "content": "Hi"}],
                  "stop_sequences": []})");
}

core::ChatResponse parse(std::string_view reply) { return CohereChat::parse_reply(Json::parse(reply), "command-test"); }

// Only parts of type "text" are joined; the thinking part, the bare string and the tool plan are
// passed over. Each tool_calls entry yields a call, even the bare string, which gets an empty id
// and name. Arguments must be a string holding JSON: "not json" and a plain object both give null,
// where the stream decoder keeps unparsable text.
TEST(CohereReply, ReadsTextToolCallsAndUsage) {
  const core::ChatResponse response = parse(R"({
    "message": {"role": "assistant", "tool_plan": "not text",
      "content": [{"type": "text", "text": "Hel"}, {"type": "thinking", "text": "x"}, "odd", {"type": "text", "text": "lo"}],
      "tool_calls": [
        {"id": "c1", "type": "function", "function": {"name": "search", "arguments": "{\"q\":1}"}},
        {"id": "c2", "function": {"name": "bad", "arguments": "not json"}},
        {"function": {"name": "object", "arguments": {"q": 1}}},
        "odd"]},
    "finish_reason": "COMPLETE",
    "usage": {"billed_units": {"input_tokens": 100}, "tokens": {"input_tokens": 7, "output_tokens": 3}}})");
  EXPECT_EQ(response.model, "command-test");
  EXPECT_EQ(response.message.text(), "Hello");
  EXPECT_EQ(response.message.tool_calls,
            (std::vector<core::ToolCall>{tool_call("c1", "search", Json{{"q", 1}}), tool_call("c2", "bad", nullptr),
                                         tool_call("", "object", nullptr), tool_call("", "", nullptr)}));
  // The reply says COMPLETE, but the calls it holds take precedence. Usage comes from "tokens",
  // not from "billed_units".
  EXPECT_EQ(response.finish_reason, FinishReason::kToolCalls);
  EXPECT_EQ(response.usage, (core::Usage{7, 3, 10, 0, 0}));

  // Content may also be a plain string; an empty one adds no part. A message that is not an object
  // reads as an empty one.
  EXPECT_EQ(parse(R"({"message":{"content":"plain"}})").message.text(), "plain");
  EXPECT_TRUE(parse(R"({"message":{"content":""}})").message.content.empty());
  EXPECT_TRUE(parse(R"({"message":"odd"})").message.content.empty());
}

TEST(CohereReply, MapsFinishReasonsAndCounts) {
  struct Case {
    const char* reply;
    FinishReason reason;
    core::Usage usage;
  };
  // Reasons match in either case, and calls outweigh both a missing reason and STOP_SEQUENCE.
  // ERROR maps to kOther here, whereas the stream decoder throws on it. Counts that are not
  // non-negative integers, such as -1 and 2.0, read as 0. The total wraps at 32 bits: 4294967295 +
  // 3 - 4294967296 = 2.
  const Case cases[] = {
      {R"({"message":{}})", FinishReason::kStop, {}},
      {R"({"message":{"tool_calls":[{}]}})", FinishReason::kToolCalls, {}},
      {R"({"message":{},"finish_reason":"complete"})", FinishReason::kStop, {}},
      {R"({"message":{"tool_calls":[{}]},"finish_reason":"STOP_SEQUENCE"})", FinishReason::kToolCalls, {}},
      {R"({"message":{},"finish_reason":"stop_sequence"})", FinishReason::kOther, {}},
      {R"({"message":{},"finish_reason":"max_tokens"})", FinishReason::kLength, {}},
      {R"({"message":{},"finish_reason":"TOOL_CALL"})", FinishReason::kToolCalls, {}},
      {R"({"message":{},"finish_reason":"ERROR"})", FinishReason::kOther, {}},
      {R"({"message":{},"usage":{"tokens":{"input_tokens":-1,"output_tokens":2.0}}})", FinishReason::kStop, {}},
      {R"({"message":{},"usage":{"tokens":{"input_tokens":4294967295,"output_tokens":3}}})", FinishReason::kStop,
       {4294967295u, 3, 2, 0, 0}},
      {R"({"message":{},"usage":{"billed_units":{"input_tokens":5}}})", FinishReason::kStop, {}},
  };
  for (const Case& test_case : cases) {
    const core::ChatResponse response = parse(test_case.reply);
    EXPECT_EQ(response.finish_reason, test_case.reason) << test_case.reply;
    EXPECT_EQ(response.usage, test_case.usage) << test_case.reply;
  }
  // The "message" key is the one thing a reply must have; an array, an empty object and an object
  // with other keys all fail the same way.
  for (const char* reply : {"[]", "{}", R"({"text":"x"})"}) {
    try {
      parse(reply);
      // Reached only if parse did not throw; it records the failure and lets the remaining replies
      // run.
      ADD_FAILURE() << reply;
    } catch (const core::Error& error) {
      EXPECT_STREQ(error.what(), "provider error: cohere: missing `message`");
    }
  }
}

// The value "x" is skipped, so its row ends up two long instead of three. The empty row is kept,
// which holds later rows in their places, and the int8 rows are not read.
TEST(CohereEmbeddingsReply, ReadsFloatRows) {
  EXPECT_EQ(CohereEmbeddings::parse_reply(Json::parse(R"({"embeddings":{"float":[[1,"x",0.5],[]],"int8":[[1]]}})")),
            (std::vector<core::Embedding>{{1.0F, 0.5F}, {}}));
  struct Case {
    const char* reply;
    const char* error;
  };
  // One bad row fails the whole reply, even after a good one. 1e39 is a valid double but lies
  // above the largest 32-bit float, about 3.4e38, and is reported instead of becoming infinity.
  const Case cases[] = {
      {"[]", "provider error: cohere embed: missing embeddings.float"},
      {R"({"embeddings":[[1]]})", "provider error: cohere embed: missing embeddings.float"},
      {R"({"embeddings":{"int8":[[1]]}})", "provider error: cohere embed: missing embeddings.float"},
      {R"({"embeddings":{"float":[[1],{"0":1}]}})", "provider error: cohere embed: row not array"},
      {R"({"embeddings":{"float":[[1],[1e39]]}})",
       "provider error: cohere embed: value 1e+39 is beyond the range of a 32-bit float"},
  };
  for (const Case& test_case : cases) {
    try {
      CohereEmbeddings::parse_reply(Json::parse(test_case.reply));
      ADD_FAILURE() << test_case.reply;
    } catch (const core::Error& error) {
      EXPECT_STREQ(error.what(), test_case.error);
    }
  }
}

}  // namespace
}  // namespace tarnwick::providers::cohere
