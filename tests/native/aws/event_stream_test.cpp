/*
 * Checks the decoding of AWS event stream frames, first one frame at a time and then through a
 * reader that buffers input. A frame is a 12-byte prelude (total length, headers length, CRC of
 * those two), a header block, a payload and a 4-byte CRC of everything before it. Decoding yields
 * a message, an error or a request for more bytes, and the helpers below unwrap the outcome a test
 * expects. Well-formed frames come from the encoder; broken ones are built by hand or by flipping
 * bits in a good frame.
 */
#include "tarnwick/aws/event_stream.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick::aws {
namespace {

using Kind = EventStreamError::Kind;

void append_u32(std::string& out, std::uint32_t value) {
  // The most significant byte goes first, so 100 becomes 00 00 00 64 in hex. The counter has to be
  // signed, or `shift >= 0` would hold forever.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

std::uint32_t crc_of(std::string_view bytes) {
  return static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

// A prelude with the given lengths and a correct CRC.
std::string prelude(std::uint32_t total, std::uint32_t headers) {
  std::string bytes;
  append_u32(bytes, total);
  append_u32(bytes, headers);
  // The CRC is computed before the append, so it covers just the two lengths, 8 bytes. The result
  // is 12 bytes long, with no body behind it.
  append_u32(bytes, crc_of(bytes));
  return bytes;
}

// A header of any type: name length, name, type byte, then `value` as is.
std::string raw_header(std::string_view name, std::uint8_t type, std::string_view value) {
  // The name length is a single byte, so a name may have at most 255 bytes. For types that carry
  // their own length, such as 6 and 7, the caller puts those two bytes at the front of `value`.
  std::string header(1, static_cast<char>(name.size()));
  header.append(name);
  header.push_back(static_cast<char>(type));
  header.append(value);
  return header;
}

EventStreamError error_of(const EventStreamOutcome& outcome) {
  const auto* error = std::get_if<EventStreamError>(&outcome);
  // EXPECT is used because ASSERT works only in functions returning void. It lets the code run on,
  // so the fallback below avoids dereferencing a null pointer.
  EXPECT_NE(error, nullptr);
  return error != nullptr ? *error : EventStreamError{};
}

EventStreamMessage message_of(const EventStreamOutcome& outcome) {
  const auto* message = std::get_if<EventStreamMessage>(&outcome);
  EXPECT_NE(message, nullptr);
  return message != nullptr ? *message : EventStreamMessage{};
}

bool needs_more(const EventStreamOutcome& outcome) { return std::holds_alternative<NeedMoreBytes>(outcome); }

TEST(EventStreamDecode, IncompleteInputNeedsMoreBytes) {
  EXPECT_TRUE(needs_more(decode_event_stream_message("")));
  // Eleven bytes are one short of a prelude, so there is no complete CRC to check yet. The next
  // case has a full, valid prelude that announces 100 bytes, of which 12 are present.
  EXPECT_TRUE(needs_more(decode_event_stream_message(std::string(11, '\0'))));
  EXPECT_TRUE(needs_more(decode_event_stream_message(prelude(100, 0))));
}

TEST(EventStreamDecode, MessageWithoutHeaders) {
  const std::string bytes = encode_event_stream_message("", "abc");
  // 12 bytes of prelude, no headers, 3 of payload and 4 of message CRC make 19.
  ASSERT_EQ(bytes.size(), 19u);
  const EventStreamMessage message = message_of(decode_event_stream_message(bytes));
  EXPECT_TRUE(message.headers.empty());
  EXPECT_EQ(message.payload, "abc");
  EXPECT_EQ(message.total_length, 19u);
  EXPECT_EQ(message_of(decode_event_stream_message(encode_event_stream_message("", ""))).payload, "");
}

TEST(EventStreamDecode, ReadsOnlyTheFirstMessage) {
  const std::string first = encode_event_stream_message(encode_string_header(":event-type", "chunk"), "one");
  const std::string second = encode_event_stream_message("", "two");
  // The second message is 19 bytes long, so 9 of them follow the first. They must neither disturb
  // the first decode nor pass for a message themselves.
  const std::string buffer = first + second.substr(0, second.size() / 2);
  const EventStreamMessage message = message_of(decode_event_stream_message(buffer));
  EXPECT_EQ(message.total_length, first.size());
  EXPECT_EQ(message.header(":event-type"), "chunk");
  EXPECT_EQ(message.header(":missing"), "");
  EXPECT_TRUE(needs_more(decode_event_stream_message(std::string_view(buffer).substr(first.size()))));
}

TEST(EventStreamDecode, SkipsEveryNonStringType) {
  // Each value has the exact width of its type: nothing for 0 and 1, then 1, 2, 4 and 8 bytes, a
  // 2-byte length plus data for 6, and 8 and 16 bytes for 8 and 9. One wrong width would shift the
  // parser, so `kept` is read correctly only if all the headers before it were stepped over
  // exactly.
  std::string block;
  block += raw_header("t", 0, "");
  block += raw_header("f", 1, "");
  block += raw_header("b", 2, "x");
  block += raw_header("s", 3, "xx");
  block += raw_header("i", 4, "xxxx");
  block += raw_header("l", 5, std::string(8, 'x'));
  // The length of 5 keeps the leading zero byte, which would otherwise end the literal. The first
  // two bytes say that 3 bytes of data follow.
  block += raw_header("a", 6, std::string("\x00\x03xyz", 5));
  block += raw_header("ts", 8, std::string(8, 'x'));
  block += raw_header("u", 9, std::string(16, 'x'));
  block += encode_string_header("kept", "yes");
  const EventStreamMessage message = message_of(decode_event_stream_message(encode_event_stream_message(block, "p")));
  ASSERT_EQ(message.headers.size(), 1u);
  EXPECT_EQ(message.header("kept"), "yes");
  EXPECT_EQ(message.payload, "p");
}

TEST(EventStreamDecode, LaterHeaderOfTheSameNameWins) {
  const std::string block = encode_string_header("k", "first") + encode_string_header("k", "second");
  const EventStreamMessage message = message_of(decode_event_stream_message(encode_event_stream_message(block, "")));
  EXPECT_EQ(message.headers.size(), 1u);
  EXPECT_EQ(message.header("k"), "second");
}

TEST(EventStreamDecode, MalformedHeaderBlocks) {
  struct Case {
    const char* what;
    std::string block;
    EventStreamError expected;
  };
  // The encoder wraps each block in a frame with valid CRCs, so only the header parser can object.
  // Literals such as "\x00\x05" "abc" are split because a hex escape would otherwise swallow the
  // letters a, b and c as further digits.
  const Case cases[] = {
      {"type above 9", raw_header("x", 10, ""), {Kind::kBadHeaderType, 10}},
      {"type 255", raw_header("x", 255, ""), {Kind::kBadHeaderType, 255}},
      {"string value not UTF-8", encode_string_header("x", "\xff"), {Kind::kBadUtf8}},
      {"name not UTF-8", encode_string_header("\xc3", "v"), {Kind::kBadUtf8}},
      {"string length past the block", raw_header("x", 7, std::string("\x00\x05" "abc", 5)), {Kind::kTruncated}},
      {"string length field cut", raw_header("x", 7, std::string("\x00", 1)), {Kind::kTruncated}},
      {"type byte just past the block", std::string("\x03" "abc", 4), {Kind::kTruncated}},
      {"fixed width past the block", raw_header("x", 9, "short"), {Kind::kTruncated}},
  };
  for (const Case& item : cases) {
    // The payload lies directly behind the block, so a parser that ran past the block's end would
    // find bytes there instead of reporting kTruncated.
    EXPECT_EQ(error_of(decode_event_stream_message(encode_event_stream_message(item.block, "payload"))), item.expected)
        << item.what;
  }
}

TEST(EventStreamDecode, HeaderLengthBeyondTheMessageIsTruncated) {
  // A total of 20 leaves 20 - 16 = 4 bytes for headers and payload, yet the prelude claims 8 for
  // headers alone. The buffer does hold 20 bytes, so waiting for more is not the answer.
  std::string bytes = prelude(20, 8) + std::string(8, '\0');
  EXPECT_EQ(error_of(decode_event_stream_message(bytes)).kind, Kind::kTruncated);
  // Total length exactly headers length + 16: an empty payload.
  const std::string block = encode_string_header("k", "v");
  const EventStreamMessage message = message_of(decode_event_stream_message(encode_event_stream_message(block, "")));
  // The block is 1 + 1 + 1 + 2 + 1 = 6 bytes (name length, name, type, value length, value), which
  // gives a total of 22.
  EXPECT_EQ(message.total_length, block.size() + 16);
  EXPECT_EQ(message.payload, "");
}

TEST(EventStreamDecode, BothCrcsAreChecked) {
  const std::string good = encode_event_stream_message(encode_string_header("k", "v"), "payload");
  std::string bad_prelude = good;
  // Bytes 8 to 11 hold the prelude CRC, so this damages the checksum and leaves the lengths alone.
  bad_prelude[9] ^= 0x01;
  EXPECT_EQ(error_of(decode_event_stream_message(bad_prelude)).kind, Kind::kBadPreludeCrc);
  // A flipped length is caught by the prelude CRC before it is trusted.
  std::string bad_length = good;
  // This flip adds 0x400000 to the total length, turning 29 into 4194333. Only the 12 prelude
  // bytes are passed on, so the decoder must report the bad CRC instead of asking for more.
  bad_length[1] ^= 0x40;
  EXPECT_EQ(error_of(decode_event_stream_message(bad_length.substr(0, 12))).kind, Kind::kBadPreludeCrc);
  // In this 29-byte frame, position 14 is the header's type byte, 23 lies in the payload and 28 is
  // the last byte of the message CRC. The damaged type is reported as a CRC error, so the message
  // CRC is checked before the headers are parsed.
  for (const std::size_t position : {std::size_t{14}, good.size() - 6, good.size() - 1}) {
    std::string corrupt = good;
    corrupt[position] ^= 0x20;
    EXPECT_EQ(error_of(decode_event_stream_message(corrupt)).kind, Kind::kBadMessageCrc) << position;
  }
}

TEST(EventStreamDecode, OversizedLengthsFailAtOnce) {
  // The prelude CRCs are correct and no body follows, so the limits must be applied from the
  // prelude alone, before any waiting. Both limits are inclusive: the last case sits exactly on
  // them and merely needs more bytes.
  EXPECT_EQ(error_of(decode_event_stream_message(prelude(0xffffffffu, 0))).kind, Kind::kTooLarge);
  EXPECT_EQ(error_of(decode_event_stream_message(prelude(kMaxMessageBytes + 1, 0))).kind, Kind::kTooLarge);
  EXPECT_EQ(error_of(decode_event_stream_message(prelude(kMaxMessageBytes, kMaxHeaderBytes + 1))).kind, Kind::kTooLarge);
  EXPECT_TRUE(needs_more(decode_event_stream_message(prelude(kMaxMessageBytes, kMaxHeaderBytes))));
}

TEST(EventStreamDecode, ErrorTexts) {
  EXPECT_EQ((EventStreamError{Kind::kBadHeaderType, 10}).to_string(), "BadHeaderType(10)");
  EXPECT_EQ((EventStreamError{Kind::kBadUtf8}).to_string(), "BadUtf8");
  EXPECT_EQ((EventStreamError{Kind::kTruncated}).to_string(), "Truncated");
  EXPECT_EQ((EventStreamError{Kind::kBadPreludeCrc}).to_string(), "BadPreludeCrc");
  EXPECT_EQ((EventStreamError{Kind::kBadMessageCrc}).to_string(), "BadMessageCrc");
  EXPECT_EQ((EventStreamError{Kind::kTooLarge}).to_string(), "TooLarge");
}

std::vector<std::string> read_all(EventStreamReader& reader, const std::string& stream, std::size_t cut) {
  std::vector<std::string> payloads;
  const auto drain = [&] {
    // Both a request for more bytes and an error end the loop, so a decoding error shows up as
    // missing payloads in the comparison.
    while (true) {
      EventStreamOutcome outcome = reader.next();
      if (auto* message = std::get_if<EventStreamMessage>(&outcome)) {
        // The header value is placed before the payload, so a mix-up between messages is noticed
        // even where a payload is empty.
        payloads.push_back(std::string(message->header("n")) + ":" + message->payload);
      } else {
        return;
      }
    }
  };
  reader.append(std::string_view(stream).substr(0, cut));
  drain();
  reader.append(std::string_view(stream).substr(cut));
  drain();
  return payloads;
}

TEST(EventStreamReader, SplitAnywhereGivesTheSameMessages) {
  std::string stream;
  std::vector<std::string> expected;
  for (int index = 0; index < 4; ++index) {
    const std::string name = std::to_string(index);
    stream += encode_event_stream_message(encode_string_header("n", name), std::string(index * 3, 'x'));
    expected.push_back(name + ":" + std::string(index * 3, 'x'));
  }
  // The frames are 22, 25, 28 and 31 bytes long, 106 in all, so the cut falls inside every field
  // of each one. At cut 0 and at the full size, one of the two appends is empty.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    EventStreamReader reader;
    EXPECT_EQ(read_all(reader, stream, cut), expected) << cut;
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

TEST(EventStreamReader, AnErrorEndsDecodingForGood) {
  EventStreamReader reader;
  std::string corrupt = encode_event_stream_message("", "abc");
  // The payload starts at byte 12, so this turns the b of "abc" into c and leaves the prelude
  // valid.
  corrupt[13] ^= 1;
  reader.append(corrupt + encode_event_stream_message("", "fine"));
  EXPECT_EQ(error_of(reader.next()).kind, Kind::kBadMessageCrc);
  // The second call repeats the first error although an intact message follows in the buffer: the
  // reader does not skip ahead to it.
  EXPECT_EQ(error_of(reader.next()).kind, Kind::kBadMessageCrc);
}

}  // namespace
}  // namespace tarnwick::aws
