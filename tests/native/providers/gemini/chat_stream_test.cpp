/*
 * Feeds GeminiStreamDecoder handwritten payloads and checks the events it emits and the response
 * it ends with. The chunk builders wrap parts in candidate JSON, decode_all runs a list of
 * payloads through a decoder whose model is gemini-test, and the Decoded it returns holds both the
 * events and the final response. The error test drives a decoder directly instead, because it must
 * look at the events already out when decode throws.
 */
#include "tarnwick/providers/gemini/chat_stream.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "support/provider_calls.hpp"

namespace tarnwick::providers::gemini {
namespace {

using core::ChatStreamEvent;
using core::FinishReason;
using core::Json;

using testing::Decoded;

Decoded decode_all(const std::vector<std::string>& datas) {
  return testing::decode_all<GeminiStreamDecoder>(datas, "gemini-test");
}

// A null finish_reason leaves the finishReason member out altogether rather than writing null, so
// a plain chunk has no say in how the stream finished.
std::string chunk(Json parts, const char* finish_reason = nullptr) {
  Json candidate = {{"content", {{"role", "model"}, {"parts", std::move(parts)}}}};
  if (finish_reason != nullptr) candidate["finishReason"] = finish_reason;
  return Json{{"candidates", Json::array({candidate})}}.dump();
}

std::string text_chunk(const std::string& text) { return chunk(Json::array({{{"text", text}}})); }

// The arguments repeat the name, so call_chunk("g") carries {"n":"g"} and a test can tell whose
// arguments ended up in which call.
std::string call_chunk(const std::string& name) {
  return chunk(Json::array({{{"functionCall", {{"name", name}, {"args", {{"n", name}}}}}}}));
}

TEST(GeminiStream, DeliversTextAsItArrivesAndToolCallsAtTheEnd) {
  // The empty text, the [DONE] marker and the broken JSON must neither throw nor emit an event.
  // The text after them still has to come through as the second delta.
  const Decoded decoded = decode_all({
      text_chunk("a"),
      call_chunk("f"),
      text_chunk(""),
      "[DONE]",
      "{broken",
      text_chunk("b"),
      call_chunk("g"),
      chunk(Json::array(), "SAFETY"),
      R"({"usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":4,"totalTokenCount":7}})",
  });
  EXPECT_EQ(decoded.events, (std::vector<ChatStreamEvent>{ChatStreamEvent::Delta{"a"}, ChatStreamEvent::Delta{"b"}}));
  const core::ChatResponse& response = decoded.response;
  EXPECT_EQ(response.message.text(), "ab");
  ASSERT_EQ(response.message.tool_calls.size(), 2u);
  // Ids count calls across the whole stream, not within a chunk: f comes in the second payload and
  // g in the seventh, and they become gemini-0 and gemini-1.
  EXPECT_EQ(response.message.tool_calls[0].id, "gemini-0");
  EXPECT_EQ(response.message.tool_calls[0].name, "f");
  EXPECT_EQ(*response.message.tool_calls[1].arguments, (Json{{"n", "g"}}));
  EXPECT_EQ(response.message.tool_calls[1].id, "gemini-1");
  EXPECT_EQ(response.finish_reason, FinishReason::kToolCalls) << "tool calls win over the last finish reason";
  EXPECT_EQ(response.usage, (core::Usage{3, 4, 7, 0, 0}));
  EXPECT_EQ(response.model, "gemini-test");
}

TEST(GeminiStream, KeepsTheLastFinishReasonAndCounts) {
  const std::string usage = R"({"usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":4,"totalTokenCount":7}})";
  struct Case {
    std::vector<std::string> datas;
    FinishReason reason;
    core::Usage usage;
  };
  // A finishReason of 7 is not a string and leaves the earlier MAX_TOKENS standing, while a later
  // STOP replaces it. Usage is replaced as a whole, not merged: the second report has no total, so
  // the total drops from 7 to 0, and a null report clears the counts.
  const Case cases[] = {
      {{}, FinishReason::kStop, {}},
      {{R"({"candidates":[]})", R"({"candidates":["x"]})", R"({"promptFeedback":{}})"}, FinishReason::kStop, {}},
      {{chunk(Json::array(), "MAX_TOKENS"), R"({"candidates":[{"finishReason":7}]})"}, FinishReason::kLength, {}},
      {{chunk(Json::array(), "MAX_TOKENS"), chunk(Json::array(), "STOP")}, FinishReason::kStop, {}},
      {{chunk(Json::array(), "BLOCKLIST")}, FinishReason::kOther, {}},
      {{usage, text_chunk("x")}, FinishReason::kStop, {3, 4, 7, 0, 0}},
      {{usage, R"({"usageMetadata":{"promptTokenCount":5,"candidatesTokenCount":6}})"}, FinishReason::kStop,
       {5, 6, 0, 0, 0}},
      {{usage, R"({"usageMetadata":null})"}, FinishReason::kStop, {}},
  };
  for (const Case& test_case : cases) {
    const Decoded decoded = decode_all(test_case.datas);
    EXPECT_EQ(decoded.response.finish_reason, test_case.reason) << ::testing::PrintToString(test_case.datas);
    EXPECT_EQ(decoded.response.usage, test_case.usage) << ::testing::PrintToString(test_case.datas);
  }
}

TEST(GeminiStream, AnErrorPayloadFails) {
  struct Case {
    const char* data;
    const char* error;
  };
  // The text after the prefix prefers the status over the code, so 503 does not appear in the
  // first case. With neither status nor message, the error value itself is written as JSON, which
  // is why "bare" keeps its quotes.
  const Case cases[] = {
      {R"({"error":{"code":503,"message":"The model is overloaded.","status":"UNAVAILABLE"}})",
       "provider error: gemini stream error: UNAVAILABLE: The model is overloaded."},
      {R"({"error":{"code":500,"message":"Internal error"}})", "provider error: gemini stream error: 500: Internal error"},
      {R"({"error":{"details":[]}})", R"(provider error: gemini stream error: {"details":[]})"},
      {R"({"error":"bare"})", R"(provider error: gemini stream error: "bare")"},
  };
  for (const Case& test_case : cases) {
    GeminiStreamDecoder decoder("m");
    std::vector<ChatStreamEvent> events;
    decoder.decode(text_chunk("before"), events);
    try {
      decoder.decode(test_case.data, events);
      ADD_FAILURE() << test_case.data;
    } catch (const core::Error& error) {
      EXPECT_STREQ(error.what(), test_case.error);
    }
    // The one event is the delta for "before": a failing payload adds nothing and takes nothing
    // back.
    EXPECT_EQ(events.size(), 1u);
  }
  // A null error member is no error.
  EXPECT_EQ(decode_all({R"({"error":null})", text_chunk("x")}).response.message.text(), "x");
}

}  // namespace
}  // namespace tarnwick::providers::gemini
