/*
 * Checks how GeminiChat turns messages and options into a request body, how it forms its URLs, and
 * how it reads a complete reply. The request tests build a client with make_chat and compare the
 * result of build_request with literal JSON. The reply tests go through the static parse_reply by
 * way of parse and need no client. Nothing is sent here, so the host names and keys only have to
 * show up correctly in the text that is built.
 */
#include "tarnwick/providers/gemini/chat.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <string>
#include <vector>

#include "support/provider_calls.hpp"

namespace tarnwick::providers::gemini {
namespace {

using core::ContentPart;
using core::FinishReason;
using core::Json;
using testing::tool_call;
using testing::expect_body;
using core::Message;
using core::Role;

// The defaults serve the body tests, where neither the key nor the host shows in the result. The
// URL test passes its own values.
GeminiChat make_chat(GeminiAuth auth = GeminiAuth::api_key("k"), std::string base_url = "http://h",
                     std::string model = "gemini-test") {
  GeminiChatConfig config;
  config.auth = std::move(auth);
  config.base_url = std::move(base_url);
  config.model = std::move(model);
  return GeminiChat(std::move(config));
}

// Builds messages that from_text cannot express: several parts, an image, or no parts at all.
Message parts(Role role, std::vector<ContentPart> content) {
  Message message;
  message.role = role;
  message.content = std::move(content);
  return message;
}

// The tool_call_id is set to show that it is not sent: a function response is tied to its call by
// name alone, and a missing name is written as an empty string.
Message tool_message(std::string text, std::optional<std::string> name) {
  Message message = Message::from_text(Role::kTool, std::move(text));
  message.name = std::move(name);
  message.tool_call_id = "ignored";
  return message;
}

TEST(GeminiRequest, WritesTheConversationAsContents) {
  // The image on an assistant message is expected to vanish, so the model entry for this message
  // holds its two function calls and nothing else.
  Message calls = parts(Role::kAssistant, {ContentPart::from_image(core::ImageSource::from_url("dropped"))});
  // The second call has null arguments, which must be written as "args": null and not be left out.
  calls.tool_calls = {tool_call("call_1", "search", Json{{"q", "x"}}), tool_call("call_2", "clock", nullptr)};
  // Neither this flag nor the user name set below has a place in the expected body, so setting
  // them must change nothing.
  calls.cache = true;
  Message named_user = Message::from_text(Role::kUser, "named");
  named_user.name = "ann";
  // The system messages are taken out of the sequence and joined with a newline, giving "a\nb",
  // while the other messages keep their order. Tool texts that parse as JSON are sent as that
  // value, so 42 becomes a number and the padded object an object. Texts that do not parse, such
  // as "done", "[1," and the empty one, stay strings.
  const std::vector<Message> messages = {
      Message::from_text(Role::kUser, "first"),
      Message::from_text(Role::kSystem, "a"),
      parts(Role::kUser, {ContentPart::from_text("see"),
                          ContentPart::from_image(core::ImageSource::from_url("https://x/y.png")),
                          ContentPart::from_image(core::ImageSource::from_base64("image/png", "iVBO"))}),
      Message::from_text(Role::kSystem, "b"),
      calls,
      tool_message(R"( {"ok": true} )", "lookup"),
      tool_message("done", "lookup"),
      tool_message("42", "lookup"),
      tool_message("", std::nullopt),
      tool_message("[1,", "lookup"),
      parts(Role::kAssistant, {ContentPart::from_text("x"), ContentPart::from_text("y")}),
      parts(Role::kUser, {}),
      named_user,
  };
  expect_body(make_chat().build_request(messages, {}), R"({
    "system_instruction": {"parts": [{"text": "a\nb"}]},
    "contents": [
      {"role": "user", "parts": [{"text": "first"}]},
      {"role": "user", "parts": [{"text": "see"}, {"file_data": {"file_uri": "https://x/y.png"}},
                                 {"inline_data": {"data": "iVBO", "mime_type": "image/png"}}]},
      {"role": "model", "parts": [{"function_call": {"args": {"q": "x"}, "name": "search"}},
                                  {"function_call": {"args": null, "name": "clock"}}]},
      {"role": "function", "parts": [{"function_response": {"name": "lookup", "response": {"ok": true}}}]},
      {"role": "function", "parts": [{"function_response": {"name": "lookup", "response": "done"}}]},
      {"role": "function", "parts": [{"function_response": {"name": "lookup", "response": 42}}]},
      {"role": "function", "parts": [{"function_response": {"name": "", "response": ""}}]},
      {"role": "function", "parts": [{"function_response": {"name": "lookup", "response": "[1,"}}]},
      {"role": "model", "parts": [{"text": "x"}, {"text": "y"}]},
      {"role": "user", "parts": []},
      {"role": "user", "parts": [{"text": "named"}]}]})");

  // When an assistant message has both text and calls, the text part comes first and the calls
  // follow it.
  Message explained = Message::from_text(Role::kAssistant, "Looking.");
  explained.tool_calls = {tool_call("c", "f", Json::object())};
  expect_body(make_chat().build_request(std::vector<Message>{explained}, {}),
              R"({"contents": [{"role": "model", "parts": [{"text": "Looking."},
                                                           {"function_call": {"args": {}, "name": "f"}}]}]})");

  struct Case {
    std::vector<Message> messages;
    const char* body;
  };
  // The check for emptiness applies to the joined text, not to the single messages. Two empty
  // system messages join to "\n", which is sent, whereas one joins to "" and the member is left
  // out.
  const Case system_cases[] = {
      {{Message::from_text(Role::kSystem, ""), Message::from_text(Role::kSystem, "")},
       R"({"contents": [], "system_instruction": {"parts": [{"text": "\n"}]}})"},
      {{Message::from_text(Role::kSystem, "")}, R"({"contents": []})"},
      {{}, R"({"contents": []})"},
  };
  for (const Case& test_case : system_cases) expect_body(make_chat().build_request(test_case.messages, {}), test_case.body);
}

TEST(GeminiRequest, WritesGenerationSettingsAndTools) {
  const std::vector<Message> hi = {Message::from_text(Role::kUser, "Hi")};
  core::ChatOptions options;
  options.temperature = 0.7F;
  // JSON has no way to write NaN, so topP is expected as null instead of making the request fail.
  options.top_p = std::nanf("");
  options.max_tokens = 100;
  // A list that is set but empty is still written, as "stopSequences": []. Being set decides, not
  // having entries.
  options.stop = std::vector<std::string>{};
  // The seed and the tool choice have no counterpart in the expected body and are dropped without
  // an error.
  options.seed = 7;
  options.tool_choice = Json("auto");
  options.tools = {core::ToolSchema{"search", "Searches.", Json{{"type", "object"}}},
                   core::ToolSchema{"clock", "", Json(nullptr)}};
  // Only the inner schema is taken over as responseSchema; the wrapper and its name "x" are not
  // sent.
  options.response_format = Json{{"type", "json_schema"}, {"json_schema", {{"name", "x"}, {"schema", {{"type", "array"}}}}}};
  // The temperature is a 32-bit float widened to a double, so 0.7F appears as 0.699999988079071
  // and comparing it with 0.7 would fail. The second tool shows that an empty description and null
  // parameters are written out, not skipped.
  expect_body(make_chat().build_request(hi, options), R"({
    "contents": [{"role": "user", "parts": [{"text": "Hi"}]}],
    "generationConfig": {"maxOutputTokens": 100, "responseMimeType": "application/json",
                         "responseSchema": {"type": "array"}, "stopSequences": [],
                         "temperature": 0.699999988079071, "topP": null},
    "tools": [{"function_declarations": [
      {"description": "Searches.", "name": "search", "parameters": {"type": "object"}},
      {"description": "", "name": "clock", "parameters": null}]}]})");

  // Options that are not sent must not leave an empty generationConfig behind either, so the test
  // looks for the member itself and not for its contents.
  core::ChatOptions unsent;
  unsent.seed = 1;
  unsent.tool_choice = Json("none");
  EXPECT_FALSE(make_chat().build_request(hi, unsent).contains("generationConfig"));

  struct Case {
    const char* response_format;
    const char* generation;  // nullptr: no generationConfig
  };
  // If json_schema has no inner "schema", the json_schema value itself serves as the schema; if it
  // is absent too, only the MIME type is sent. A type of "text", a type that is not a string and a
  // format that is not an object add nothing and raise no error.
  const Case cases[] = {
      {R"({"type":"json_object"})", R"({"responseMimeType":"application/json"})"},
      {R"({"type":"json_schema","json_schema":{"type":"object"}})",
       R"({"responseMimeType":"application/json","responseSchema":{"type":"object"}})"},
      {R"({"type":"json_schema"})", R"({"responseMimeType":"application/json"})"},
      {R"({"type":"text"})", nullptr},
      {R"({"type":7})", nullptr},
      {R"(["json_object"])", nullptr},
  };
  for (const Case& test_case : cases) {
    core::ChatOptions format_only;
    format_only.response_format = Json::parse(test_case.response_format);
    const Json body = make_chat().build_request(hi, format_only);
    if (test_case.generation == nullptr) {
      EXPECT_FALSE(body.contains("generationConfig")) << test_case.response_format;
    } else {
      EXPECT_EQ(body["generationConfig"], Json::parse(test_case.generation)) << test_case.response_format;
    }
  }
}

TEST(GeminiRequest, FormsUrlsWithEveryValueAsOneSegment) {
  struct Case {
    GeminiChat chat;
    const char* invoke;
    const char* stream;
  };
  // Trailing slashes of the base URL are cut before the path is added. Model, project, location
  // and key are percent-encoded one by one, so "x/../y?z#" becomes "x%2F..%2Fy%3Fz%23" and stays a
  // single path segment, while "-", "_", "." and "~" pass unchanged. The Vertex form has project
  // and location in its path and puts no credential in the URL.
  const Case cases[] = {
      {make_chat(GeminiAuth::api_key("AIza-k_1.~"), "https://g.example//"),
       "https://g.example/v1beta/models/gemini-test:generateContent?key=AIza-k_1.~",
       "https://g.example/v1beta/models/gemini-test:streamGenerateContent?alt=sse&key=AIza-k_1.~"},
      {make_chat(GeminiAuth::api_key("a/b?c&d=e#f%g h"), "http://h", "x/../y?z#"),
       "http://h/v1beta/models/x%2F..%2Fy%3Fz%23:generateContent?key=a%2Fb%3Fc%26d%3De%23f%25g%20h",
       "http://h/v1beta/models/x%2F..%2Fy%3Fz%23:streamGenerateContent?alt=sse&key=a%2Fb%3Fc%26d%3De%23f%25g%20h"},
      {make_chat(GeminiAuth::vertex("proj-1", "us-central1", "tok"), "https://v.example/"),
       "https://v.example/v1/projects/proj-1/locations/us-central1/publishers/google/models/gemini-test:generateContent",
       "https://v.example/v1/projects/proj-1/locations/us-central1/publishers/google/models/gemini-test:"
       "streamGenerateContent?alt=sse"},
      {make_chat(GeminiAuth::vertex("p/../q", "r?x=1", "tok"), "https://v.example"),
       "https://v.example/v1/projects/p%2F..%2Fq/locations/r%3Fx%3D1/publishers/google/models/gemini-test:generateContent",
       "https://v.example/v1/projects/p%2F..%2Fq/locations/r%3Fx%3D1/publishers/google/models/gemini-test:"
       "streamGenerateContent?alt=sse"},
  };
  for (const Case& test_case : cases) {
    // The flag adds alt=sse. With an API key it goes in front of the key, and without one it is
    // the only query parameter.
    EXPECT_EQ(test_case.chat.url("generateContent", false), test_case.invoke);
    EXPECT_EQ(test_case.chat.url("streamGenerateContent", true), test_case.stream);
  }
}

core::ChatResponse parse(std::string_view reply) { return GeminiChat::parse_reply(Json::parse(reply), "gemini-test"); }

TEST(GeminiReply, ReadsTheFirstCandidate) {
  // The parts cover the mixed cases. A part with both text and a call yields both, the bare string
  // and the text of 5 yield nothing, and a functionCall that is not an object still counts as a
  // call, with an empty name and null arguments. The text is therefore "a" + "b" + "c", and there
  // are three calls, numbered from 0 in the order of their parts.
  const core::ChatResponse response = parse(R"({
    "modelVersion": "gemini-other",
    "candidates": [
      {"content": {"parts": [{"text": "a"}, {"functionCall": {"name": "f", "args": {"x": 1}}}, "skipped",
                             {"text": "b", "functionCall": {"name": "g"}}, {"text": 5}, {"functionCall": "odd"},
                             {"text": "c", "thought": true}]},
       "finishReason": "STOP"},
      {"content": {"parts": [{"text": "second candidate"}]}}],
    "usageMetadata": {"promptTokenCount": 3, "candidatesTokenCount": 4, "totalTokenCount": 9,
                      "cachedContentTokenCount": 2}})");
  // The model is the name the caller asked for; the modelVersion in the reply does not replace it.
  EXPECT_EQ(response.model, "gemini-test");
  EXPECT_EQ(response.message.text(), "abc");
  EXPECT_EQ(response.message.tool_calls,
            (std::vector<core::ToolCall>{tool_call("gemini-0", "f", Json{{"x", 1}}), tool_call("gemini-1", "g", nullptr),
                                         tool_call("gemini-2", "", nullptr)}));
  // The reply says STOP, but a reply with calls reports kToolCalls so that the caller knows to run
  // them.
  EXPECT_EQ(response.finish_reason, FinishReason::kToolCalls);
  // The total is taken from the reply, 9, and not computed as 3 + 4. The cached count of 2 does
  // not show up in the usage, whose last two fields stay 0.
  EXPECT_EQ(response.usage, (core::Usage{3, 4, 9, 0, 0}));
}

TEST(GeminiReply, MapsFinishReasonsAndCounts) {
  struct Case {
    const char* reply;
    FinishReason reason;
    core::Usage usage;
  };
  const char* kCall = R"({"content":{"parts":[{"functionCall":{"name":"f"}}]}})";
  // This string has to outlive the case table, which keeps only the pointer from c_str().
  const std::string with_call_stop = std::string(R"({"candidates":[)") + kCall + "]}";
  // Calls turn a missing reason into kToolCalls but do not override MAX_TOKENS or RECITATION. A
  // count that is negative, fractional, a string or written as 5.0 reads as 0. A larger integer
  // keeps its low 32 bits: 4294967297 is 2^32 + 1 and reads as 1.
  const Case cases[] = {
      {R"({"candidates":[{}]})", FinishReason::kStop, {}},
      {R"({"candidates":[{"finishReason":"STOP"}]})", FinishReason::kStop, {}},
      {with_call_stop.c_str(), FinishReason::kToolCalls, {}},
      {R"({"candidates":[{"content":{"parts":[{"functionCall":{}}]},"finishReason":"MAX_TOKENS"}]})",
       FinishReason::kLength, {}},
      {R"({"candidates":[{"finishReason":"SAFETY"}]})", FinishReason::kContentFilter, {}},
      {R"({"candidates":[{"content":{"parts":[{"functionCall":{}}]},"finishReason":"RECITATION"}]})",
       FinishReason::kOther, {}},
      {R"({"candidates":["not an object"]})", FinishReason::kStop, {}},
      {R"({"candidates":[{"finishReason":7}],"usageMetadata":{"promptTokenCount":-1,"candidatesTokenCount":1.5,)"
       R"("totalTokenCount":5.0}})",
       FinishReason::kStop, {}},
      {R"({"candidates":[{}],"usageMetadata":{"promptTokenCount":4294967297,"totalTokenCount":"9"}})",
       FinishReason::kStop, {1, 0, 0, 0, 0}},
      {R"({"candidates":[{}],"usageMetadata":[1,2,3]})", FinishReason::kStop, {}},
  };
  for (const Case& test_case : cases) {
    const core::ChatResponse response = parse(test_case.reply);
    EXPECT_EQ(response.finish_reason, test_case.reason) << test_case.reply;
    EXPECT_EQ(response.usage, test_case.usage) << test_case.reply;
    // None of these replies has text, and the message must then have no content at all, not one
    // empty text part.
    EXPECT_TRUE(response.message.content.empty()) << test_case.reply;
  }
  // An absent, empty or wrongly typed candidates list is an error. A list whose first entry is not
  // an object was accepted above and gave an empty response, so only the lack of an entry counts
  // as a failure.
  for (const char* reply : {"[]", "{}", R"({"candidates":[]})", R"({"candidates":{}})"}) {
    try {
      parse(reply);
      ADD_FAILURE() << reply;
    } catch (const core::Error& error) {
      EXPECT_STREQ(error.what(), "provider error: gemini: no candidates");
    }
  }
}

}  // namespace
}  // namespace tarnwick::providers::gemini
