/*
 * Feeds parsed JSON chunks to ChatStreamDecoder and checks both of its outputs: the events each
 * chunk appends, and the ChatResponse that finish() builds from what has been seen. The chunks of
 * a case go through one decoder in order, because text, tool call pieces, finish reason and usage
 * add up inside it. Where a test calls finish(), it does so after the last chunk. No network or
 * event framing takes part.
 */
#include "tarnwick/providers/openai/chat_stream.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tarnwick::providers::openai {
namespace {

using core::ChatStreamEvent;
using core::Json;
using Delta = core::ChatStreamEvent::Delta;
using ToolCallDelta = core::ChatStreamEvent::ToolCallDelta;

// Collects the events of all chunks in one list. The decoder is taken by reference, so what it has
// gathered is still there when the caller goes on to finish().
std::vector<ChatStreamEvent> decode(ChatStreamDecoder& decoder, const std::vector<const char*>& chunks) {
  std::vector<ChatStreamEvent> events;
  for (const char* chunk : chunks) decoder.decode_chunk(Json::parse(chunk), events);
  return events;
}

// Builds an expected tool call piece. A nullopt stands for a field the chunk left out, which is
// not equal to an empty string that the chunk did send.
ToolCallDelta piece(std::uint32_t index, std::optional<std::string> id, std::optional<std::string> name,
                    std::optional<std::string> arguments) {
  return ToolCallDelta{index, std::move(id), std::move(name), std::move(arguments)};
}

TEST(ChatStreamDecoder, JoinsTextDeltasIntoOneTextPart) {
  ChatStreamDecoder decoder("gpt-test");
  // Four of these six chunks must yield no event: the empty content, the empty delta with a null
  // finish reason, the JSON string in place of an object, and the empty choices list.
  const auto events = decode(decoder, {R"({"choices":[{"delta":{"role":"assistant","content":""}}]})",
                                       R"({"choices":[{"delta":{"content":"Hel"}}]})",
                                       R"({"choices":[{"delta":{"content":"lo"}}]})",
                                       R"({"choices":[{"delta":{},"finish_reason":null}]})", R"("not an object")",
                                       R"({"choices":[]})"});
  EXPECT_EQ(events, (std::vector<ChatStreamEvent>{Delta{"Hel"}, Delta{"lo"}}));
  const core::ChatResponse response = decoder.finish();
  EXPECT_EQ(response.message.text(), "Hello");
  EXPECT_EQ(response.message.content.size(), 1u);
  // No chunk gave a finish reason as a string, so kStop is the fallback.
  EXPECT_EQ(response.finish_reason, core::FinishReason::kStop);
  EXPECT_EQ(response.model, "gpt-test");
  EXPECT_EQ(response.usage, core::Usage{});
}

TEST(ChatStreamDecoder, AssemblesToolCallsByIndex) {
  ChatStreamDecoder decoder("m");
  // The pieces of two calls arrive interleaved. Index 0 gathers an empty text, {"a": and 1}, which
  // join to {"a":1}; index 1 gathers {"b" and :2}, which join to {"b":2}. No piece is valid JSON
  // on its own.
  const auto events = decode(
      decoder,
      {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c0","function":{"name":"f","arguments":""}}]}}]})",
       R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"c1","function":{"name":"g","arguments":"{\"b\""}}]}}]})",
       R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"","function":{"arguments":"{\"a\":"}}]}}]})",
       R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":":2}"}},{"index":0,"function":{"arguments":"1}"}}]}}]})",
       R"({"choices":[{"delta":{"tool_calls":["odd"]},"finish_reason":"tool_calls"}]})"});
  // The last expected piece comes from the entry "odd". It is not an object, yet it yields an
  // event with index 0 and no fields, and call 0 keeps its values.
  const std::vector<ChatStreamEvent> expected = {
      piece(0, "c0", "f", ""),          piece(1, "c1", "g", "{\"b\""),
      piece(0, "", std::nullopt, "{\"a\":"), piece(1, std::nullopt, std::nullopt, ":2}"),
      piece(0, std::nullopt, std::nullopt, "1}"), piece(0, std::nullopt, std::nullopt, std::nullopt)};
  EXPECT_EQ(events, expected);
  const core::ChatResponse response = decoder.finish();
  ASSERT_EQ(response.message.tool_calls.size(), 2u);
  EXPECT_EQ(response.message.tool_calls[0].id, "c0");  // an empty id does not erase the first
  EXPECT_EQ(response.message.tool_calls[0].name, "f");
  EXPECT_EQ(*response.message.tool_calls[0].arguments, (Json{{"a", 1}}));
  EXPECT_EQ(response.message.tool_calls[1].id, "c1");
  EXPECT_EQ(*response.message.tool_calls[1].arguments, (Json{{"b", 2}}));
  EXPECT_EQ(response.finish_reason, core::FinishReason::kToolCalls);
  EXPECT_TRUE(response.message.content.empty());
}

TEST(ChatStreamDecoder, FillsIndexGapsAndKeepsArgumentTextThatIsNotJson) {
  ChatStreamDecoder decoder("m");
  // Index 2 arrives alone, so entries 0 and 1 are created as fillers with empty names and null
  // arguments.
  decode(decoder, {R"({"choices":[{"delta":{"tool_calls":[{"index":2,"id":"c2","function":{"name":"f","arguments":"{oops"}}]}}]})"});
  const core::ChatResponse response = decoder.finish();
  ASSERT_EQ(response.message.tool_calls.size(), 3u);
  for (int gap = 0; gap < 2; ++gap) {
    EXPECT_EQ(response.message.tool_calls[gap].id, "");
    EXPECT_EQ(response.message.tool_calls[gap].name, "");
    EXPECT_TRUE(response.message.tool_calls[gap].arguments->is_null());
  }
  EXPECT_EQ(*response.message.tool_calls[2].arguments, Json("{oops"));
}

TEST(ChatStreamDecoder, RefusesAToolCallIndexBeyondTheBound) {
  ChatStreamDecoder decoder("m");
  std::vector<ChatStreamEvent> events;
  // Index 1023 is the highest one accepted. The refused number is 1000 times 2^32, so its low 32
  // bits are zero: narrowed before the bound check, it would pass as index 0.
  decoder.decode_chunk(Json::parse(R"({"choices":[{"delta":{"tool_calls":[{"index":1023}]}}]})"), events);
  try {
    decoder.decode_chunk(Json::parse(R"({"choices":[{"delta":{"tool_calls":[{"index":4294967296000}]}}]})"), events);
    FAIL() << "an unbounded index was accepted";
  } catch (const core::Error& error) {
    EXPECT_STREQ(error.what(), "provider error: tool call index 4294967296000 is beyond the limit of 1023");
  }
}

TEST(ChatStreamDecoder, TakesUsageFromAnyChunkAndResetsItOnNull) {
  ChatStreamDecoder decoder("m");
  decode(decoder, {R"({"choices":[{"delta":{"content":"x"},"finish_reason":"length"}]})",
                   R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}})"});
  // A later null clears counts already taken, even in a chunk that has no choices at all.
  ChatStreamDecoder reset("m");
  decode(reset, {R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}})",
                 R"({"usage":null})"});
  EXPECT_EQ(decoder.finish().usage, (core::Usage{3, 1, 4, 0, 0}));
  EXPECT_EQ(reset.finish().usage, core::Usage{});
}

}  // namespace
}  // namespace tarnwick::providers::openai
