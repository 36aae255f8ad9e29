/*
 * Feeds Cohere stream events, as JSON text, to CohereStreamDecoder and checks what it emits, the
 * response it puts together and the errors it throws. Small builders make the payloads, and
 * decode_all runs a list of them through one decoder, giving back the events and the final
 * response. Text and argument fragments come out as events on arrival, while call ids, names,
 * finish reason and usage show only in the response. The error test drives the decoder by hand,
 * since it needs the events gathered before the throw.
 */
#include "tarnwick/providers/cohere/chat_stream.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "support/provider_calls.hpp"

namespace tarnwick::providers::cohere {
namespace {

using core::ChatStreamEvent;
using core::FinishReason;
using core::Json;

using testing::Decoded;

Decoded decode_all(const std::vector<std::string>& datas) {
  return testing::decode_all<CohereStreamDecoder>(datas, "command-test");
}

std::string text_delta(const std::string& text) {
  return Json{{"type", "content-delta"}, {"delta", {{"message", {{"content", {{"text", text}}}}}}}}.dump();
}

// The "ignored" arguments must not reach the response: call "c2" below gets no delta and ends with
// null arguments, not with this text.
std::string call_start(const std::string& id, const std::string& name) {
  return Json{{"type", "tool-call-start"},
              {"delta",
               {{"message",
                 {{"tool_calls",
                   {{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", "ignored"}}}}}}}}}}
      .dump();
}

// Carries neither index nor call id, so the decoder can only credit a fragment to the call started
// last.
std::string call_delta(const std::string& fragment) {
  return Json{{"type", "tool-call-delta"},
              {"delta", {{"message", {{"tool_calls", {{"function", {{"arguments", fragment}}}}}}}}}}
      .dump();
}

std::string message_end(const Json& delta) { return Json{{"type", "message-end"}, {"delta", delta}}.dump(); }

// Leaves id and name unset, so comparing with it also checks that a fragment event carries
// neither.
ChatStreamEvent fragment(std::uint32_t index, std::string text) {
  core::ChatStreamEvent::ToolCallDelta delta;
  delta.index = index;
  delta.arguments_delta = std::move(text);
  return delta;
}

// A fragment's index is the position of the latest call: 0 for "c1", 2 for "c3". The orphan, sent
// before any start, is emitted with index 0 but stays out of the arguments of "c1". An empty
// fragment is still an event, an empty text is not. "[DONE]", text that is not JSON and a JSON
// array are skipped without an error, and the tool plan does not count as text.
TEST(CohereStream, DeliversTextAndToolArgumentsAsTheyArrive) {
  const Decoded decoded = decode_all({
      R"({"type":"message-start","delta":{"message":{"role":"assistant"}}})",
      call_delta("orphan"),
      text_delta("Hel"),
      text_delta(""),
      "[DONE]",
      "not json",
      R"(["type"])",
      text_delta("lo"),
      R"({"type":"tool-plan-delta","delta":{"message":{"tool_plan":"plan"}}})",
      call_start("c1", "search"),
      call_delta(R"({"q":)"),
      call_delta(""),
      call_delta(R"("x"})"),
      call_start("c2", "clock"),
      call_start("c3", "broken"),
      call_delta("{nope"),
      message_end({{"finish_reason", "TOOL_CALL"}, {"usage", {{"tokens", {{"input_tokens", 7}, {"output_tokens", 3}}}}}}),
  });
  const std::vector<ChatStreamEvent> expected = {
      fragment(0, "orphan"),  ChatStreamEvent::Delta{"Hel"}, ChatStreamEvent::Delta{"lo"}, fragment(0, R"({"q":)"),
      fragment(0, ""),        fragment(0, R"("x"})"),        fragment(2, "{nope")};
  EXPECT_EQ(decoded.events, expected);
  const core::ChatResponse& response = decoded.response;
  EXPECT_EQ(response.message.text(), "Hello");
  ASSERT_EQ(response.message.tool_calls.size(), 3u);
  EXPECT_EQ(response.message.tool_calls[0].id, "c1");
  EXPECT_EQ(*response.message.tool_calls[0].arguments, (Json{{"q", "x"}}));
  EXPECT_EQ(*response.message.tool_calls[1].arguments, nullptr);
  EXPECT_EQ(response.message.tool_calls[2].name, "broken");
  // Arguments that do not parse are kept whole as a JSON string.
  EXPECT_EQ(*response.message.tool_calls[2].arguments, Json("{nope"));
  EXPECT_EQ(response.finish_reason, FinishReason::kToolCalls);
  EXPECT_EQ(response.usage, (core::Usage{7, 3, 10, 0, 0}));
  EXPECT_EQ(response.model, "command-test");
}

TEST(CohereStream, MapsTheMessageEnd) {
  struct Case {
    std::vector<std::string> datas;
    FinishReason reason;
    core::Usage usage;
  };
  // COMPLETE stays kStop even when a call was started. Reasons match in either case, and a later
  // reason that is not a string, here 5, leaves the earlier one standing. An output count of -1 is
  // read as 0, so the total is 2 + 0 = 2.
  const Case cases[] = {
      {{}, FinishReason::kStop, {}},
      {{call_start("c", "f"), message_end({{"finish_reason", "COMPLETE"}})}, FinishReason::kStop, {}},
      {{message_end({{"finish_reason", "max_tokens"}})}, FinishReason::kLength, {}},
      {{message_end({{"finish_reason", "STOP_SEQUENCE"}})}, FinishReason::kOther, {}},
      {{message_end({{"finish_reason", "MAX_TOKENS"}}), message_end({{"finish_reason", 5}})}, FinishReason::kLength, {}},
      {{R"({"type":"message-end"})"}, FinishReason::kStop, {}},
      {{message_end({{"usage", {{"tokens", {{"input_tokens", 2}, {"output_tokens", -1}}}}}})}, FinishReason::kStop,
       {2, 0, 2, 0, 0}},
  };
  for (const Case& test_case : cases) {
    const Decoded decoded = decode_all(test_case.datas);
    EXPECT_EQ(decoded.response.finish_reason, test_case.reason) << ::testing::PrintToString(test_case.datas);
    EXPECT_EQ(decoded.response.usage, test_case.usage) << ::testing::PrintToString(test_case.datas);
  }
}

TEST(CohereStream, AnErrorAtTheMessageEndFails) {
  struct Case {
    std::string data;
    const char* error;
  };
  // The message comes from the "error" field; without one, the finish reason itself stands in,
  // spelled as it was received.
  const Case cases[] = {
      {message_end({{"finish_reason", "ERROR"}, {"error", "internal failure"}}),
       "provider error: cohere stream error: internal failure"},
      {message_end({{"finish_reason", "error"}}), "provider error: cohere stream error: error"},
  };
  for (const Case& test_case : cases) {
    CohereStreamDecoder decoder("m");
    std::vector<ChatStreamEvent> events;
    decoder.decode(text_delta("partial"), events);
    try {
      decoder.decode(test_case.data, events);
      ADD_FAILURE() << test_case.data;
    } catch (const core::Error& error) {
      EXPECT_STREQ(error.what(), test_case.error);
    }
    // Only the partial text is there: the failing call adds no event and does not take back the
    // earlier one.
    EXPECT_EQ(events.size(), 1u);
  }
}

}  // namespace
}  // namespace tarnwick::providers::cohere
