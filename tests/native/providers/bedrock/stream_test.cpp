// The streamed replies of both Bedrock chat models, decoded from in-memory
// event-stream bodies: which items come out, in which order, and how each
// stream ends.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "tarnwick/aws/event_stream.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/http/client.hpp"
#include "tarnwick/providers/bedrock/chat.hpp"

namespace tarnwick::providers::bedrock {
namespace {

using core::ChatStreamEvent;
using core::Json;
using ToolDelta = ChatStreamEvent::ToolCallDelta;

// Packs three bytes into a 24-bit group and cuts it into four 6-bit symbols, high bits first. The
// two bytes of "{}" (0x7b 0x7d) give symbols 30, 55 and 52, then one pad: "e30=".
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t offset = 0; offset < bytes.size(); offset += 3) {
    std::uint32_t group = 0;
    const std::size_t count = std::min<std::size_t>(3, bytes.size() - offset);
    for (std::size_t index = 0; index < count; ++index) {
      // Going through unsigned char gives each byte a value from 0 to 255; where plain char is
      // signed, bytes from 0x80 up would be negative and could not fill their eight-bit place.
      group |= std::uint32_t{static_cast<unsigned char>(bytes[offset + index])} << (16 - 8 * index);
    }
    for (std::size_t index = 0; index < 4; ++index) {
      // A group of `count` bytes fills count + 1 symbols and the rest is padding: one byte gives
      // two symbols and "==", two bytes give three and "=".
      text.push_back(index <= count ? kAlphabet[(group >> (18 - 6 * index)) & 63] : '=');
    }
  }
  return text;
}

// Headers are encoded in the order given and none is added, so a test can leave out the event
// type, the message type or both to see how the decoder reads their absence.
std::string message(std::vector<std::pair<std::string, std::string>> headers, std::string_view payload) {
  std::string block;
  for (const auto& [name, value] : headers) block += aws::encode_string_header(name, value);
  return aws::encode_event_stream_message(block, payload);
}

// Nests the event three deep: its JSON text, as base64, in the "bytes" field of an outer JSON
// object, framed as one message. The failure cases below break these layers one at a time.
std::string chunk(const Json& event) {
  return message({{":event-type", "chunk"}, {":message-type", "event"}},
                 Json{{"bytes", base64(event.dump())}}.dump());
}

// The payload is framed as it stands, with no base64 layer, and is taken as text rather than Json
// so that a test can pass one that does not parse.
std::string converse(std::string_view type, std::string_view payload) {
  return message({{":event-type", std::string(type)}, {":message-type", "event"}}, payload);
}

// A body handed out in pieces of `piece_size` bytes, counting the reads.
struct Body {
  std::string bytes;
  // Larger than the bodies used here, so by default one read hands out the whole body. It must be
  // above zero: with zero the offset would not move and the body would never end.
  std::size_t piece_size = 1 << 20;
  // Shared with the callable that pieces() returns, so a test still sees the count after the
  // stream has taken that callable. Copies of a Body share it too.
  std::shared_ptr<std::size_t> reads = std::make_shared<std::size_t>(0);
  // Makes the read past the last byte throw a TransportError where it would otherwise report the
  // end.
  bool fails_at_end = false;

  // The callable holds its own copy of the bytes and its own offset, so it can outlive the Body,
  // and each call of this method starts again from the first byte. Only the read count carries
  // over.
  BodyPieces pieces() const {
    return [bytes = bytes, size = piece_size, reads = reads, fails = fails_at_end,
            offset = std::size_t{0}]() mutable -> std::optional<std::string> {
      // Counted before the end check, so the read that finds the end, or throws there, counts as
      // well.
      ++*reads;
      if (offset >= bytes.size()) {
        if (fails) throw http::TransportError("connection reset");
        return std::nullopt;
      }
      std::string piece = bytes.substr(offset, size);
      offset += piece.size();
      return piece;
    };
  }
};

// Items as text: "delta:Hel", "tool:1:t1:add:", "tool:1:::{\"a\":", "error:...", "done".
struct Outcome {
  std::vector<std::string> items;
  // Set only when a Done event came. A stream that ends in an error leaves it empty, so check
  // `items` before dereferencing it.
  std::optional<core::ChatResponse> done;
};

// Pulls items until the stream reports its end. Errors arrive as items, not exceptions, and are
// written into the same list, which lets a test compare content, order and ending at once.
Outcome drain(core::ChatEventStream& stream) {
  Outcome outcome;
  while (std::optional<core::ChatStreamItem> item = stream.next_item()) {
    if (const auto* error = std::get_if<core::Error>(&*item)) {
      outcome.items.push_back(std::string("error:") + error->what());
      // Keeps pulling after an error, so anything a stream wrongly delivered behind it would show
      // up in the list.
      continue;
    }
    const auto& event = std::get<ChatStreamEvent>(*item);
    if (const auto* delta = event.get_if<ChatStreamEvent::Delta>()) {
      outcome.items.push_back("delta:" + delta->text);
    } else if (const auto* tool = event.get_if<ToolDelta>()) {
      outcome.items.push_back("tool:" + std::to_string(tool->index) + ":" + tool->id.value_or("") + ":" +
                              tool->name.value_or("") + ":" + tool->arguments_delta.value_or("<none>"));
    } else {
      // Whatever is neither text nor a tool delta is taken to be Done, so a further event kind
      // would need its own branch before this one.
      outcome.items.push_back("done");
      outcome.done = event.get_if<ChatStreamEvent::Done>()->response;
    }
  }
  return outcome;
}

// The stream is a temporary that lives until drain returns; the Outcome holds its own strings and
// response, so nothing in it refers back to the stream.
Outcome invoke_stream(const Body& body) { return drain(*BedrockChat::decode_stream(body.pieces(), "m")); }
Outcome converse_stream(const Body& body) { return drain(*BedrockConverseChat::decode_stream(body.pieces(), "m")); }

Json text_delta(std::string text, int index = 0) {
  return {{"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", "text_delta"}, {"text", text}}}};
}
Json json_delta(Json index, std::string fragment) {
  return {{"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", "input_json_delta"}, {"partial_json", fragment}}}};
}
Json tool_start(Json index, std::string id, std::string name) {
  return {{"type", "content_block_start"}, {"index", index}, {"content_block", {{"type", "tool_use"}, {"id", id}, {"name", name}}}};
}

// With no events to set them, the finish reason falls back to kStop and the usage to zeros, while
// the model is the name passed to decode_stream.
TEST(InvokeStream, EmptyBodyGivesOnlyDone) {
  const Outcome outcome = invoke_stream({});
  EXPECT_EQ(outcome.items, std::vector<std::string>{"done"});
  EXPECT_TRUE(outcome.done->message.content.empty());
  EXPECT_EQ(outcome.done->usage, core::Usage{});
  EXPECT_EQ(outcome.done->finish_reason, core::FinishReason::kStop);
  EXPECT_EQ(outcome.done->model, "m");
}

// Tool starts give no item of their own here; ids and names appear only in the final response. The
// empty text, the fragment for the unstarted block 7, the fragment for block -1, the non-chunk
// message and the ping give no item either, and none of them ends the stream.
TEST(InvokeStream, TextToolsUsageAndFinish) {
  Body body;
  body.bytes = chunk({{"type", "message_start"},
                      {"message", {{"usage", {{"input_tokens", 10}, {"cache_read_input_tokens", 3}}}}}}) +
               chunk(text_delta("Hel")) + chunk(text_delta("")) + chunk(text_delta("lo")) +
               chunk(tool_start(1, "t1", "add")) + chunk(json_delta(1, "{\"a\":")) + chunk(json_delta(7, "x")) +
               chunk(json_delta(1, "1}")) + chunk(tool_start(2, "t2", "none")) + chunk(tool_start(3, "t3", "bad")) +
               chunk(json_delta(3, "{oops")) + chunk(tool_start(-1, "t4", "unreached")) +
               chunk(json_delta(-1, "z")) + message({{":event-type", "initial-response"}}, "{}") +
               chunk({{"type", "ping"}}) +
               chunk({{"type", "message_delta"}, {"delta", {{"stop_reason", "stop_sequence"}}}, {"usage", {{"output_tokens", 5}}}});
  // The same body is cut into single bytes, into sevens and not at all. Messages then straddle
  // pieces in different ways, and the outcome has to be the same each time.
  for (const std::size_t piece_size : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
    body.piece_size = piece_size;
    const Outcome outcome = invoke_stream(body);
    EXPECT_EQ(outcome.items, (std::vector<std::string>{"delta:Hel", "delta:lo", "tool:1:::{\"a\":", "tool:1:::1}",
                                                       "tool:3:::{oops", "done"}))
        << piece_size;
    const core::ChatResponse& response = *outcome.done;
    EXPECT_EQ(response.message.text(), "Hello");
    // The total is worked out as 10 + 5 = 15; the 3 cache-read tokens from message_start appear
    // nowhere in the usage.
    EXPECT_EQ(response.usage, (core::Usage{10, 5, 15, 0, 0}));
    EXPECT_EQ(response.finish_reason, core::FinishReason::kOther);
    ASSERT_EQ(response.message.tool_calls.size(), 4u);
    // The fragments of a block are joined before parsing: {"a": and 1} make {"a":1}. A call
    // without fragments gets null, and text that does not parse, such as {oops, is kept as a JSON
    // string.
    EXPECT_EQ(response.message.tool_calls[0], (core::ToolCall{"t1", "add", Json{{"a", 1}}}));
    EXPECT_EQ(response.message.tool_calls[1], (core::ToolCall{"t2", "none", Json()}));
    EXPECT_EQ(response.message.tool_calls[2], (core::ToolCall{"t3", "bad", Json("{oops")}));
    EXPECT_EQ(response.message.tool_calls[3], (core::ToolCall{"t4", "unreached", Json()}));
  }
}

TEST(InvokeStream, ReadsTheBodyOnlyAsItemsAreAskedFor) {
  Body body;
  body.bytes = chunk(text_delta("a")) + chunk(text_delta("b"));
  auto stream = BedrockChat::decode_stream(body.pieces(), "m");
  // Creating the stream must leave the body untouched; the first read belongs to the first next().
  EXPECT_EQ(*body.reads, 0u);
  ASSERT_TRUE(stream->next());
  EXPECT_EQ(*body.reads, 1u);
  // Both messages came in one piece: the second is decoded without reading.
  ASSERT_TRUE(stream->next());
  EXPECT_EQ(*body.reads, 1u);
}

// Each bad message sits between two good ones. Exactly two items means the text before the failure
// is still delivered, and neither the text after it nor a done item follows.
TEST(InvokeStream, FailuresAreTheLastItem) {
  struct Case {
    std::string tail;
    // Compared as a prefix, so entries ending in a colon and a space leave out the JSON parser's
    // own wording.
    std::string error;
  };
  // Invalid UTF-8 in an exception payload turns into U+FFFD, and a missing event type prints as
  // nothing. In "e31=" three symbols carry 18 bits for two bytes, so the last two must be zero:
  // '0' is symbol 52 and fits, but '1' (byte 49) is 53 and does not. "bm9wZQ==" is valid base64
  // for "nope", which fails only as inner JSON. The last header block is name length 1, name "x"
  // and type byte 10.
  const Case cases[] = {
      {message({{":message-type", "exception"}, {":event-type", "modelStreamErrorException"}}, "bad \xff bytes"),
       "error:provider error: bedrock stream modelStreamErrorException: bad \xef\xbf\xbd bytes"},
      {message({{":message-type", "exception"}}, "x"), "error:provider error: bedrock stream : x"},
      {message({{":event-type", "chunk"}}, "not json"), "error:provider error: chunk outer json: "},
      {message({{":event-type", "chunk"}}, R"({"bytes":1})"), "error:provider error: chunk missing bytes"},
      {message({{":event-type", "chunk"}}, R"({"bytes":"e30"})"), "error:provider error: chunk base64: invalid length"},
      {message({{":event-type", "chunk"}}, R"({"bytes":"e31="})"),
       "error:provider error: chunk base64: invalid last symbol 49 at offset 2"},
      {message({{":event-type", "chunk"}}, R"({"bytes":"e3-9"})"),
       "error:provider error: chunk base64: invalid byte 45 at offset 2"},
      {message({{":event-type", "chunk"}}, R"({"bytes":"e3=9"})"), "error:provider error: chunk base64: invalid padding"},
      {message({{":event-type", "chunk"}}, R"({"bytes":"e30=e30="})"),
       "error:provider error: chunk base64: invalid padding"},
      {message({{":event-type", "chunk"}}, R"({"bytes":"bm9wZQ=="})"), "error:provider error: inner json: "},
      {aws::encode_event_stream_message(std::string("\x01x\x0a", 3), ""),
       "error:provider error: event-stream parse: BadHeaderType(10)"},
  };
  for (const Case& item : cases) {
    Body body;
    body.bytes = chunk(text_delta("Hel")) + item.tail + chunk(text_delta("never"));
    const Outcome outcome = invoke_stream(body);
    ASSERT_EQ(outcome.items.size(), 2u) << item.error;
    EXPECT_EQ(outcome.items[0], "delta:Hel");
    EXPECT_EQ(outcome.items[1].substr(0, item.error.size()), item.error);
  }
  Body broken;
  broken.bytes = chunk(text_delta("Hel"));
  // An exception thrown by the read has to come out as an error item after the text already
  // decoded, not escape through next_item().
  broken.fails_at_end = true;
  EXPECT_EQ(invoke_stream(broken).items,
            (std::vector<std::string>{"delta:Hel", "error:provider error: stream chunk: connection reset"}));
}

TEST(InvokeStream, AnUnfinishedMessageAtTheEndIsDropped) {
  Body body;
  const std::string next = chunk(text_delta("lost"));
  // Dropping three bytes cuts into the four-byte checksum that closes an event-stream message. The
  // payload is all there, yet it is not delivered, and the stream still ends with done instead of
  // an error.
  body.bytes = chunk(text_delta("Hel")) + next.substr(0, next.size() - 3);
  EXPECT_EQ(invoke_stream(body).items, (std::vector<std::string>{"delta:Hel", "done"}));
}

// Unlike the invoke stream, a tool start is an item here, with id and name but no arguments. The
// second start for block 1 replaces "t0", which was already delivered as an item but is absent
// from the response. The fragment for the unstarted block 9 is dropped, and a start without
// toolUse gives nothing.
TEST(ConverseStream, ToolBlocksByIndex) {
  Body body;
  body.bytes = converse("messageStart", R"({"role":"assistant"})") +
               converse("contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"text":"Hel"}})") +
               converse("contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"text":""}})") +
               converse("contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"text":"lo"}})") +
               converse("contentBlockStart", R"({"contentBlockIndex":2,"start":{"toolUse":{"toolUseId":"t2","name":"late"}}})") +
               converse("contentBlockStart", R"({"contentBlockIndex":1,"start":{"toolUse":{"toolUseId":"t0","name":"old"}}})") +
               converse("contentBlockStart", R"({"contentBlockIndex":1,"start":{"toolUse":{"toolUseId":"t1","name":"add"}}})") +
               converse("contentBlockDelta", R"({"contentBlockIndex":1,"delta":{"toolUse":{"input":"{\"a\":"}}})") +
               converse("contentBlockDelta", R"({"contentBlockIndex":9,"delta":{"toolUse":{"input":"lost"}}})") +
               converse("contentBlockDelta", R"({"contentBlockIndex":1,"delta":{"text":"!","toolUse":{"input":"1}"}}})") +
               converse("contentBlockStop", R"({"contentBlockIndex":1})") +
               converse("contentBlockStart", R"({"contentBlockIndex":3,"start":{"toolUse":{"toolUseId":"t3","name":"empty"}}})") +
               converse("contentBlockStop", R"({"contentBlockIndex":3})") +
               converse("contentBlockStart", R"({"contentBlockIndex":4,"start":{"text":"x"}})") +
               converse("messageStop", R"({"stopReason":"max_tokens"})") + converse("messageStop", R"({})") +
               converse("metadata", R"({"usage":{"inputTokens":1,"outputTokens":1,"totalTokens":1}})") +
               converse("metadata", R"({"usage":{"inputTokens":10,"outputTokens":5,"totalTokens":15}})");
  const Outcome outcome = converse_stream(body);
  // One delta carrying both text and tool input gives two items, the text first.
  EXPECT_EQ(outcome.items, (std::vector<std::string>{"delta:Hel", "delta:lo", "tool:2:t2:late:<none>",
                                                     "tool:1:t0:old:<none>", "tool:1:t1:add:<none>",
                                                     "tool:1:::{\"a\":", "delta:!", "tool:1:::1}",
                                                     "tool:3:t3:empty:<none>", "done"}));
  const core::ChatResponse& response = *outcome.done;
  EXPECT_EQ(response.message.text(), "Hello!");
  ASSERT_EQ(response.message.tool_calls.size(), 3u);
  // Calls are ordered by block index, not by arrival: "t2" started first in block 2 but follows
  // "t1" from block 1.
  EXPECT_EQ(response.message.tool_calls[0], (core::ToolCall{"t1", "add", Json{{"a", 1}}}));
  // Neither "t2" nor "t3" received a fragment. Block 2 was never stopped and gets null; block 3
  // was stopped and gets an empty string.
  EXPECT_EQ(response.message.tool_calls[1], (core::ToolCall{"t2", "late", Json()}));
  EXPECT_EQ(response.message.tool_calls[2], (core::ToolCall{"t3", "empty", Json("")}));
  // A messageStop without a reason leaves the earlier max_tokens in place, whereas a second
  // metadata event replaces the usage: 10, 5, 15 and not the sums 11, 6, 16.
  EXPECT_EQ(response.finish_reason, core::FinishReason::kLength);
  EXPECT_EQ(response.usage, (core::Usage{10, 5, 15, 0, 0}));
}

TEST(ConverseStream, EmptyBodyAndFailures) {
  EXPECT_EQ(converse_stream({}).items, std::vector<std::string>{"done"});
  struct Case {
    std::string tail;
    std::string error;
  };
  // The payload is parsed even for an event type the decoder does not know, so bad JSON fails
  // there too. Exceptions are picked out before parsing, and their payload goes into the error as
  // raw text, be it JSON or the bare word "slow".
  const Case cases[] = {
      {converse("somethingNew", "not json"), "error:provider error: converse event json (somethingNew): "},
      {message({}, ""), "error:provider error: converse event json (): "},
      {message({{":message-type", "exception"}}, R"({"message":"x"})"),
       R"(error:provider error: bedrock converse stream : {"message":"x"})"},
      {message({{":message-type", "exception"}, {":event-type", "throttlingException"}}, "slow"),
       "error:provider error: bedrock converse stream throttlingException: slow"},
  };
  for (const Case& item : cases) {
    Body body;
    // This delta has no contentBlockIndex; text is delivered without one.
    body.bytes = converse("contentBlockDelta", R"({"delta":{"text":"Hel"}})") + item.tail;
    const Outcome outcome = converse_stream(body);
    ASSERT_EQ(outcome.items.size(), 2u) << item.error;
    EXPECT_EQ(outcome.items[0], "delta:Hel");
    EXPECT_EQ(outcome.items[1].substr(0, item.error.size()), item.error);
  }
  // A message typed "error" is read by its event type like any other.
  Body body;
  body.bytes = message({{":message-type", "error"}, {":event-type", "contentBlockDelta"}}, R"({"delta":{"text":"ok"}})");
  EXPECT_EQ(converse_stream(body).items, (std::vector<std::string>{"delta:ok", "done"}));
}

}  // namespace
}  // namespace tarnwick::providers::bedrock
