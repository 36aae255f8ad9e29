/*
 * Pins the byte layout of a stored chat response and the error text for bytes that do not decode.
 * Small helpers build the layout by hand from 4-byte and 8-byte integers and from strings that
 * follow their 8-byte length. The failure cases extend a valid prefix field by field, so that
 * decoding reaches the field under test before it stops.
 */
#include "tarnwick/cache/stored_response.hpp"

#include <string>

#include <gtest/gtest.h>

#include "sample_responses.hpp"

namespace tarnwick::cache {
namespace {

using core::ChatResponse;
using namespace std::string_literals;

// Copies the integer as it lies in memory, which gives the layout's lowest-byte-first order on a
// little-endian machine.
std::string u32(std::uint32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); }
std::string u64(std::uint64_t value) { return std::string(reinterpret_cast<const char*>(&value), 8); }
std::string text(std::string_view bytes) { return u64(bytes.size()) + std::string(bytes); }

// Exceptions of other types pass through and fail the test.
std::string decode_failure(std::string_view bytes) {
  try {
    decode_cached_response(bytes);
  } catch (const StoredResponseError& error) {
    return error.what();
  }
  return "(decoded)";
}

TEST(StoredResponse, RoundTripsEveryField) {
  const ChatResponse response = testing::full_response();
  EXPECT_EQ(decode_cached_response(encode_cached_response(response)), response);
}

TEST(StoredResponse, SizesOfTheDocumentedLayouts) {
  ChatResponse empty;
  empty.message.role = core::Role::kSystem;
  // 4 for the role, 8 + 8 for two empty lists, 2 + 1 for flags, 4 for the reason, 20 more bytes
  // and 8 for the length of an empty model name: 55.
  EXPECT_EQ(encode_cached_response(empty).size(), 55u);

  ChatResponse reply;
  reply.message = core::Message::from_text(core::Role::kAssistant, "ok");
  reply.model = "m";
  const std::string bytes = encode_cached_response(reply);
  // The 55 bytes above, plus 8 + 4 for the tag "text", 8 + 2 for "ok" and 1 for "m".
  EXPECT_EQ(bytes.size(), 78u);
  EXPECT_EQ(bytes.substr(0, 4 + 8 + 12), u32(2) + u64(1) + text("text"));
}

TEST(StoredResponse, BytesAfterTheModelAreIgnored) {
  const ChatResponse response = testing::full_response();
  EXPECT_EQ(decode_cached_response(encode_cached_response(response) + "trailing"), response);
}

TEST(StoredResponse, UndecodableBytesGiveTheirFailureText) {
  // A valid prefix up to the field under test: a user message with no parts,
  // no calls.
  const std::string lists = u32(1) + u64(0) + u64(0);
  // The s suffix is needed here: as a C string the literal would be empty.
  const std::string before_flag = lists + "\x00\x00"s;
  const std::string before_reason = before_flag + "\x00"s;
  const std::string before_model = before_reason + u32(0) + std::string(20, '\0');
  // A number cut short reports "unexpected end of file", a string shorter than its length the bare
  // "io error: ". The UTF-8 rows tell a sequence that runs out ("ab", then two bytes of three:
  // index 2) from one broken by a wrong byte (three good bytes, then "x").
  const struct {
    std::string bytes;
    std::string_view failure;
  } cases[] = {
      {"abc", "io error: unexpected end of file"},
      {u32(4), "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {lists.substr(0, 10), "io error: unexpected end of file"},
      {before_reason + u32(5), "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {lists + "\x02"s, "tag for enum is not valid, found 2"},
      {before_flag + "\x07"s, "invalid value: a byte that is not a boolean, expected 0 or 1, found 7"},
      {before_model + u64(10) + "short", "io error: "},
      {before_model + u64(~0ull), "io error: "},
      {before_model + text("\xff"), "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {before_model + text("ab\xe2\x82"), "string is not valid utf8: incomplete utf-8 byte sequence from index 2"},
      {before_model + text("\xed\xa0\x80"), "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {before_model + text("\xf0\x9f\x98x"), "string is not valid utf8: invalid utf-8 sequence of 3 bytes from index 0"},
      {u32(1) + u64(1) + text("video"), "unknown variant `video`, expected `text` or `image`"},
      {u32(1) + u64(1) + text("image") + text("file"), "unknown variant `file`, expected `url` or `base64`"},
      {u32(1) + u64(0) + u64(1) + text("id") + text("name") + text("{oops"),
       "tool call arguments: key must be a string at line 1 column 2"},
  };
  for (const auto& test_case : cases) {
    EXPECT_EQ(decode_failure(test_case.bytes), test_case.failure);
  }
}

// Space reserved from such a count would raise an allocation error, which decode_failure does not
// catch.
TEST(StoredResponse, ForgedCountsFailWithoutClaimingMemory) {
  // Counts of 2^64-1 parts and 2^60 calls, backed by nothing.
  EXPECT_EQ(decode_failure(u32(2) + u64(~0ull)), "io error: unexpected end of file");
  // Zero parts come first, so that the forged count is the one for calls.
  EXPECT_EQ(decode_failure(u32(2) + u64(0) + u64(1ull << 60)), "io error: unexpected end of file");
}

}  // namespace
}  // namespace tarnwick::cache
