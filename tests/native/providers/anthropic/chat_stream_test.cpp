#include "tarnwick/providers/anthropic/chat_stream.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "support/provider_calls.hpp"

namespace tarnwick::providers::anthropic {
namespace {

using core::ChatStreamEvent;
using core::FinishReason;
using core::Json;
using testing::tool_call;

using testing::Decoded;

Decoded decode_all(const std::vector<std::string>& datas) {
  return testing::decode_all<AnthropicStreamDecoder>(datas, "claude-test");
}

std::string text_delta(int index, const std::string& text) {
  return Json{{"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", "text_delta"}, {"text", text}}}}
      .dump();
}

std::string tool_start(Json index, const std::string& id, const std::string& name) {
  return Json{{"type", "content_block_start"},
              {"index", std::move(index)},
              {"content_block", {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", Json::object()}}}}
      .dump();
}

std::string input_delta(Json index, const std::string& fragment) {
  return Json{{"type", "content_block_delta"},
              {"index", std::move(index)},
              {"delta", {{"type", "input_json_delta"}, {"partial_json", fragment}}}}
      .dump();
}

ChatStreamEvent fragment(std::uint32_t index, std::string text) {
  core::ChatStreamEvent::ToolCallDelta delta;
  delta.index = index;
  delta.arguments_delta = std::move(text);
  return delta;
}

TEST(AnthropicStream, DeliversTextAndToolInputAsItArrives) {
  const Decoded decoded = decode_all({
      R"({"type":"message_start","message":{"usage":{"input_tokens":12,"output_tokens":1,)"
      R"("cache_creation_input_tokens":4,"cache_read_input_tokens":6}}})",
      R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
      text_delta(0, "Let me "),
      text_delta(0, ""),
      R"({"type":"ping"})",
      text_delta(0, "check."),
      R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hidden"}})",
      tool_start(1, "tu_1", "search"),
      tool_start(2, "tu_2", "clock"),
      input_delta(1, R"({"q":)"),
      input_delta(2, R"(not json)"),
      input_delta(1, R"("x"})"),
      input_delta(7, R"(lost)"),
      input_delta(-1, R"(lost)"),
      tool_start(3, "tu_3", "no_input"),
      R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":30}})",
      R"({"type":"message_stop"})",
  });
  const std::vector<ChatStreamEvent> expected = {
      ChatStreamEvent::Delta{"Let me "}, ChatStreamEvent::Delta{""}, ChatStreamEvent::Delta{"check."},
      fragment(1, R"({"q":)"), fragment(2, "not json"), fragment(1, R"("x"})")};
  EXPECT_EQ(decoded.events, expected);
  const core::ChatResponse& response = decoded.response;
  EXPECT_EQ(response.message.text(), "Let me check.");
  EXPECT_EQ(response.message.tool_calls, (std::vector<core::ToolCall>{tool_call("tu_1", "search", Json{{"q", "x"}}),
                                                                       tool_call("tu_2", "clock", Json("not json")),
                                                                       tool_call("tu_3", "no_input", nullptr)}));
  EXPECT_EQ(response.finish_reason, FinishReason::kToolCalls);
  EXPECT_EQ(response.usage, (core::Usage{12, 30, 42, 4, 6}));
  EXPECT_EQ(response.model, "claude-test");
}

TEST(AnthropicStream, SkipsWhatItDoesNotKnow) {
  const Decoded decoded = decode_all({"[DONE]", "not json", "[1,2]", R"("text")", R"({"type":7})",
                                      R"({"type":"content_block_delta","delta":{"type":"text_delta","text":5}})",
                                      R"({"type":"content_block_start","index":0,"content_block":{"type":"text"}})",
                                      R"({"type":"message_start","message":{}})", text_delta(0, "kept"),
                                      R"({"type":"unknown_future_event","text":"x"})"});
  EXPECT_EQ(decoded.events, std::vector<ChatStreamEvent>{ChatStreamEvent::Delta{"kept"}});
  EXPECT_EQ(decoded.response.message.text(), "kept");
  EXPECT_TRUE(decoded.response.message.tool_calls.empty());
  EXPECT_EQ(decoded.response.finish_reason, FinishReason::kStop);
  EXPECT_EQ(decoded.response.usage, core::Usage{});
}

TEST(AnthropicStream, MapsStopReasonsAsTheStreamReportsThem) {
  struct Case {
    std::vector<std::string> datas;
    FinishReason reason;
    std::uint32_t output;
  };
  const Case cases[] = {
      {{}, FinishReason::kStop, 0},
      {{R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})"}, FinishReason::kStop, 0},
      {{R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"},"usage":{"output_tokens":9}})"},
       FinishReason::kLength, 9},
      // A tool use without any call begun still reads as tool calls in a stream.
      {{R"({"type":"message_delta","delta":{"stop_reason":"tool_use"}})"}, FinishReason::kToolCalls, 0},
      {{R"({"type":"message_delta","delta":{"stop_reason":"stop_sequence"}})"}, FinishReason::kOther, 0},
      {{R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"},"usage":{"output_tokens":9}})",
        R"({"type":"message_delta","delta":{"stop_reason":null},"usage":"none"})"},
       FinishReason::kLength, 0},
  };
  for (const Case& test_case : cases) {
    const Decoded decoded = decode_all(test_case.datas);
    EXPECT_EQ(decoded.response.finish_reason, test_case.reason) << ::testing::PrintToString(test_case.datas);
    EXPECT_EQ(decoded.response.usage.completion, test_case.output) << ::testing::PrintToString(test_case.datas);
  }
}

TEST(AnthropicStream, TheSubmittedResponseStaysAToolCall) {
  const Decoded decoded = decode_all({tool_start(0, "tu", "tarnwick__submit_response"), input_delta(0, R"({"a":1})"),
                                      R"({"type":"message_delta","delta":{"stop_reason":"tool_use"}})"});
  EXPECT_TRUE(decoded.response.message.content.empty());
  EXPECT_EQ(decoded.response.message.tool_calls,
            std::vector<core::ToolCall>{tool_call("tu", "tarnwick__submit_response", Json{{"a", 1}})});
}

TEST(AnthropicStream, AnErrorEventOrAnIndexBeyondTheBoundFails) {
  struct Case {
    std::string data;
    const char* error;
  };
  const Case cases[] = {
      {R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
       "provider error: anthropic stream error: overloaded_error: Overloaded"},
      {R"({"type":"error","error":{"message":"gone"}})", "provider error: anthropic stream error: gone"},
      {R"({"type":"error","error":"bare"})", R"(provider error: anthropic stream error: "bare")"},
      {R"({"type":"error"})", "provider error: anthropic stream error: unknown error"},
      {tool_start(Json(std::uint64_t{4294967296}), "tu", "f"),
       "provider error: anthropic stream error: content block index 4294967296 does not fit in 32 bits"},
  };
  for (const Case& test_case : cases) {
    AnthropicStreamDecoder decoder("m");
    std::vector<ChatStreamEvent> events;
    decoder.decode(text_delta(0, "before"), events);
    try {
      decoder.decode(test_case.data, events);
      ADD_FAILURE() << test_case.data;
    } catch (const core::Error& error) {
      EXPECT_STREQ(error.what(), test_case.error);
    }
    EXPECT_EQ(events.size(), 1u) << "nothing is appended by a failing event";
  }
  // Any index that fits the event's 32 bits begins a call: blocks are kept
  // in arrival order, never placed by index.
  for (const std::uint64_t index : {std::uint64_t{1024}, std::uint64_t{4294967295}}) {
    const Decoded edge = decode_all({tool_start(Json(index), "tu", "f"), input_delta(Json(index), "[]")});
    EXPECT_EQ(edge.events, std::vector<ChatStreamEvent>{fragment(static_cast<std::uint32_t>(index), "[]")}) << index;
  }
}

TEST(AnthropicStream, TheToolCallsKeptAndTheBytesOfOneCallsArgumentsAreBounded) {
  AnthropicStreamDecoder decoder("m");
  std::vector<ChatStreamEvent> events;
  for (std::size_t call_idx = 0; call_idx < AnthropicStreamDecoder::kMaxToolCalls; ++call_idx) {
    decoder.decode(tool_start(Json(call_idx), "tu", "f"), events);
  }
  try {
    decoder.decode(tool_start(Json(0), "tu", "f"), events);
    ADD_FAILURE() << "a call past the bound was begun";
  } catch (const core::Error& error) {
    EXPECT_STREQ(error.what(), "provider error: anthropic stream error: more than 4096 tool calls in one reply");
  }

  AnthropicStreamDecoder arguments("m");
  arguments.decode(tool_start(7, "tu", "f"), events);
  const std::string piece(AnthropicStreamDecoder::kMaxArgumentBytes / 4, 'x');
  for (int piece_idx = 0; piece_idx < 4; ++piece_idx) {
    events.clear();
    arguments.decode(input_delta(7, piece), events);
  }
  try {
    arguments.decode(input_delta(7, "y"), events);
    ADD_FAILURE() << "arguments grew past the bound";
  } catch (const core::Error& error) {
    EXPECT_STREQ(error.what(),
                 "provider error: anthropic stream error: the arguments of the tool call at block 7 are longer than "
                 "67108864 bytes");
  }
}

}  // namespace
}  // namespace tarnwick::providers::anthropic
