/*
 * Pins the MessagePack form of JSON values, content parts, tool calls and messages, and the reader
 * that turns bytes back into JSON. The writer tests compare bytes with tables of hex, in which
 * quoted pieces stand for their own characters. The reader tests feed the writer's output back,
 * then encodings the writer would not choose, then input that must be refused with an exact
 * message. Parts, calls and messages become arrays without field names, so the order of elements
 * carries the meaning.
 */
#include "tarnwick/core/msgpack_form.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "byte_text.hpp"
#include "tarnwick/core/message.hpp"

namespace tarnwick::core {
namespace {

using testing::bytes_of;
using testing::hex;

// One helper serves each type that write_msgpack accepts here. The buffer starts empty, so it
// holds the bytes of this one value.
template <typename T>
std::vector<std::uint8_t> written(const T& value) {
  std::vector<std::uint8_t> out;
  write_msgpack(value, out);
  return out;
}

std::string header_of(std::vector<std::uint8_t> bytes, std::size_t size) {
  // The vector is taken by value because it is cut down here. If the output were shorter than
  // size, resize would fill it up with zeros.
  bytes.resize(size);
  return hex(bytes);
}

TEST(MsgpackForm, JsonValuesTakeTheirSmallestForms) {
  struct Case {
    Json value;
    const char* expected;
  };
  // The rows sit on both sides of each size limit: 127 fits in one byte and 128 needs a "cc"
  // prefix, and likewise -32 and -33. Doubles keep eight bytes even for 1.0. A string's length
  // counts bytes, not characters, so "h" followed by a two-byte letter gives a3. Map entries come
  // out in key order, so "a" precedes "b" whatever the input order.
  const Case cases[] = {
      {nullptr, "c0"},
      {false, "c2"},
      {true, "c3"},
      {std::uint64_t{0}, "00"},
      {std::uint64_t{1}, "01"},
      {std::uint64_t{127}, "7f"},
      {std::uint64_t{128}, "cc 80"},
      {std::uint64_t{255}, "cc ff"},
      {std::uint64_t{256}, "cd 01 00"},
      {std::uint64_t{65535}, "cd ff ff"},
      {std::uint64_t{65536}, "ce 00 01 00 00"},
      {std::uint64_t{4294967295u}, "ce ff ff ff ff"},
      {std::uint64_t{4294967296u}, "cf 00 00 00 01 00 00 00 00"},
      {std::numeric_limits<std::uint64_t>::max(), "cf ff ff ff ff ff ff ff ff"},
      {std::int64_t{-1}, "ff"},
      {std::int64_t{-32}, "e0"},
      {std::int64_t{-33}, "d0 df"},
      {std::int64_t{-128}, "d0 80"},
      {std::int64_t{-129}, "d1 ff 7f"},
      {std::int64_t{-32768}, "d1 80 00"},
      {std::int64_t{-32769}, "d2 ff ff 7f ff"},
      {std::int64_t{-2147483648LL}, "d2 80 00 00 00"},
      {std::int64_t{-2147483649LL}, "d3 ff ff ff ff 7f ff ff ff"},
      {std::numeric_limits<std::int64_t>::min(), "d3 80 00 00 00 00 00 00 00"},
      {1.0, "cb 3f f0 00 00 00 00 00 00"},
      {-0.5, "cb bf e0 00 00 00 00 00 00"},
      {-0.0, "cb 80 00 00 00 00 00 00 00"},
      {1e300, "cb 7e 37 e4 3c 88 00 75 9c"},
      {"", "a0"},
      {"h\xc3\xa9", "a3 68 c3 a9"},
      {Json::array(), "90"},
      {Json::object(), "80"},
      {Json::parse(R"({"b":1,"a":-1})"), "82 a1 'a' ff a1 'b' 01"},
      {Json::parse(R"([null,[true,{"k":[]}],"x"])"), "93 c0 92 c3 81 a1 'k' 90 a1 'x'"},
  };
  for (const Case& test_case : cases) {
    EXPECT_EQ(hex(written(test_case.value)), hex(bytes_of(test_case.expected))) << test_case.value.dump();
  }
}

TEST(MsgpackForm, HeadersGrowAtTheirLimits) {
  struct Case {
    std::size_t size;
    const char* string_header;
    const char* array_header;
    const char* map_header;
  };
  // Strings have one header step more than arrays and maps. A string of 31 bytes still fits the
  // one-byte header and 32 takes "d9", whereas arrays and maps leave the one-byte header at 16 and
  // go straight to a two-byte count.
  const Case cases[] = {
      {15, "af", "9f", "8f"},
      {16, "b0", "dc 00 10", "de 00 10"},
      {31, "bf", "dc 00 1f", "de 00 1f"},
      {32, "d9 20", "dc 00 20", "de 00 20"},
      {255, "d9 ff", "dc 00 ff", "de 00 ff"},
      {256, "da 01 00", "dc 01 00", "de 01 00"},
      {65535, "da ff ff", "dc ff ff", "de ff ff"},
      {65536, "db 00 01 00 00", "dd 00 01 00 00", "df 00 01 00 00"},
  };
  for (const Case& test_case : cases) {
    std::string_view expected_string = test_case.string_header;
    // The expected text sets how many bytes are compared: "dc 00 10" means the first three. It is
    // matched against the output of hex directly, so the table has to use the same spelling.
    EXPECT_EQ(header_of(written(Json(std::string(test_case.size, 'x'))), bytes_of(expected_string).size()),
              expected_string);
    Json array = Json::array();
    Json map = Json::object();
    for (std::size_t index = 0; index < test_case.size; ++index) {
      // Nulls keep the large cases small. The index as key makes the keys distinct, so the map
      // really holds size entries.
      array.push_back(nullptr);
      map[std::to_string(index)] = nullptr;
    }
    std::string_view expected_array = test_case.array_header;
    EXPECT_EQ(header_of(written(array), bytes_of(expected_array).size()), expected_array);
    std::string_view expected_map = test_case.map_header;
    EXPECT_EQ(header_of(written(map), bytes_of(expected_map).size()), expected_map);
  }
}

TEST(MsgpackForm, PartsAndToolCallsAreTaggedArrays) {
  // A part is its variant name followed by its payload, and an image nests a second array of the
  // same kind for its source. A tool call has no name in front: it is id, name and arguments in
  // that order. Empty strings and null arguments are still written, so the array keeps its length.
  EXPECT_EQ(hex(written(ContentPart::from_text("Hi"))), hex(bytes_of("92 a4 'text' a2 'Hi'")));
  EXPECT_EQ(hex(written(ContentPart::from_image(ImageSource::from_url("u")))),
            hex(bytes_of("92 a5 'image' 92 a3 'url' a1 'u'")));
  EXPECT_EQ(hex(written(ContentPart::from_image(ImageSource::from_base64("image/png", "QUJD")))),
            hex(bytes_of("92 a5 'image' 93 a6 'base64' a9 'image/png' a4 'QUJD'")));
  EXPECT_EQ(hex(written(ContentPart::from_text(""))), hex(bytes_of("92 a4 'text' a0")));
  EXPECT_EQ(hex(written(ToolCall{"c1", "calc", Json::parse(R"({"x":1})")})),
            hex(bytes_of("93 a2 'c1' a4 'calc' 81 a1 'x' 01")));
  EXPECT_EQ(hex(written(ToolCall{"", "f", Json(nullptr)})), hex(bytes_of("93 a0 a1 'f' c0")));
}

TEST(MsgpackForm, MessagesLeaveOutAbsentFieldsWithoutPlaceholders) {
  Message text_only = Message::from_text(Role::kUser, "Hi");
  // Role and content are written even when the content is empty, as "90" shows. The other fields
  // are dropped when absent and shorten the array: two elements for a bare message, six for the
  // full one. A lone tool_call_id and a lone name therefore both appear as a string in third
  // place.
  Message empty;
  empty.role = Role::kSystem;
  Message calls;
  calls.role = Role::kAssistant;
  calls.tool_calls.push_back(ToolCall{"c1", "calc", Json::parse(R"({"x":1})")});
  Message answer = Message::from_text(Role::kTool, "2");
  answer.tool_call_id = "c1";
  Message named = Message::from_text(Role::kUser, "a");
  named.name = "n";
  Message cached = Message::from_text(Role::kUser, "a");
  cached.cache = true;
  Message everything = calls;
  everything.tool_call_id = "i";
  everything.name = "n";
  everything.cache = true;

  struct Case {
    const char* description;
    // Holds a reference, so the messages above have to outlive the table.
    const Message& message;
    const char* expected;
  };
  const Case cases[] = {
      {"text only", text_only, "92 a4 'user' 91 92 a4 'text' a2 'Hi'"},
      {"empty content", empty, "92 a6 'system' 90"},
      {"tool calls", calls, "93 a9 'assistant' 90 91 93 a2 'c1' a4 'calc' 81 a1 'x' 01"},
      {"tool answer", answer, "93 a4 'tool' 91 92 a4 'text' a1 '2' a2 'c1'"},
      {"name only", named, "93 a4 'user' 91 92 a4 'text' a1 'a' a1 'n'"},
      {"cache only", cached, "93 a4 'user' 91 92 a4 'text' a1 'a' c3"},
      {"everything", everything, "96 a9 'assistant' 90 91 93 a2 'c1' a4 'calc' 81 a1 'x' 01 a1 'i' a1 'n' c3"},
  };
  for (const Case& test_case : cases) {
    EXPECT_EQ(hex(written(test_case.message)), hex(bytes_of(test_case.expected))) << test_case.description;
  }

  Message many_parts;
  // Sixteen parts are the first count beyond the one-byte array header. The outer header, the
  // string header and "user" take six bytes, so the content header starts at index 6 and the low
  // byte of its count is at index 8.
  for (int part = 0; part < 16; ++part) many_parts.content.push_back(ContentPart::from_text("x"));
  EXPECT_EQ(header_of(written(many_parts), 8), "92 a4 75 73 65 72 dc 00");
  EXPECT_EQ(written(many_parts)[8], 0x10);
}

TEST(MsgpackForm, DecodesWhatItWrites) {
  const Json values[] = {
      Json::parse(R"({"messages":[{"role":"user","content":[{"type":"text","text":"Hi"}]}],"iterations":3})"),
      Json::parse(R"([0,1,-1,127,128,-33,65536,-2147483649,1.0,0.1,-1e300,"","é😀",[],{},[[[]]]])"),
      Json(std::numeric_limits<std::uint64_t>::max()),
      Json(std::numeric_limits<std::int64_t>::min()),
      Json(std::string(70000, 'z')),
  };
  for (const Json& value : values) {
    Json decoded = json_from_msgpack(written(value));
    EXPECT_EQ(decoded, value) << value.dump().substr(0, 200);
    // Integer kinds survive: non-negative integers are unsigned, negative ones signed.
    EXPECT_EQ(decoded.dump(), value.dump());
  }
  // Other encoders' forms of the same values decode too.
  EXPECT_EQ(json_from_msgpack(bytes_of("ca 3f 80 00 00")), Json(1.0));
  // A non-negative number becomes unsigned even when it was encoded in a signed form. This matches
  // what parsing JSON text gives.
  EXPECT_TRUE(json_from_msgpack(bytes_of("d0 05")).is_number_unsigned());
  EXPECT_EQ(json_from_msgpack(bytes_of("d0 05")), Json(std::uint64_t{5}));
  EXPECT_EQ(json_from_msgpack(bytes_of("cf 00 00 00 00 00 00 00 07")), Json(std::uint64_t{7}));
  EXPECT_EQ(json_from_msgpack(bytes_of("d9 01 'x'")), Json("x"));
}

TEST(MsgpackForm, RefusesWhatHasNoJsonForm) {
  struct Case {
    const char* bytes;
    const char* message;
  };
  // Offsets point at where reading stopped: "92 01" promises two elements and fails at 2, where
  // the second would begin, while "a5 'abc'" fails at 1, where the string body starts. The "dd"
  // row claims over four billion elements but holds one, and must fail for lack of data, not by
  // reserving room for the claimed count. Errors about what JSON cannot express carry no offset.
  const Case cases[] = {
      {"", "unexpected end of data at offset 0"},
      {"92 01", "unexpected end of data at offset 2"},
      {"dd ff ff ff ff 01", "unexpected end of data at offset 6"},
      {"a5 'abc'", "unexpected end of data at offset 1"},
      {"c1", "malformed data at offset 0"},
      {"91 c1", "malformed data at offset 1"},
      {"01 02", "trailing bytes at offset 1"},
      {"c4 01 00", "a bin value has no JSON form"},
      {"d4 01 00", "an ext value has no JSON form"},
      {"81 01 02", "a map key is not a string"},
      {"81 90 02", "a map key is not a string"},
      {"82 a1 'a' 01 a1 'a' 02", "a map holds the key \"a\" twice"},
      {"a1 ff", "a string is not valid UTF-8"},
      {"a2 c0 af", "a string is not valid UTF-8"},
      {"a3 ed a0 80", "a string is not valid UTF-8"},
      {"81 a1 ff 01", "a string is not valid UTF-8"},
      {"cb 7f f8 00 00 00 00 00 00", "a float that is not finite has no JSON form"},
      {"ca ff 80 00 00", "a float that is not finite has no JSON form"},
  };
  for (const Case& test_case : cases) {
    try {
      Json value = json_from_msgpack(bytes_of(test_case.bytes));
      // ADD_FAILURE records the problem and carries on, so one accepted row does not hide the rows
      // after it.
      ADD_FAILURE() << test_case.bytes << " decoded as " << value.dump();
    } catch (const MsgpackError& error) {
      EXPECT_STREQ(error.what(), test_case.message) << test_case.bytes;
    }
  }
}

TEST(MsgpackForm, NestingIsLimited) {
  auto nested = [](std::size_t depth) {
    // Builds depth - 1 arrays of one element around an empty one, so depth 3 gives 91 91 90. The
    // depth must be at least 1, or the subtraction wraps around.
    std::vector<std::uint8_t> bytes(depth - 1, 0x91);
    bytes.push_back(0x90);
    return bytes;
  };
  Json deepest = json_from_msgpack(nested(kMsgpackDepthLimit));
  std::size_t depth = 0;
  const Json* level = &deepest;
  // Counts the levels from outside in. The innermost array is counted before the loop leaves on
  // finding it empty, so the result equals the depth asked for and shows that the limit itself is
  // still allowed.
  while (level->is_array()) {
    ++depth;
    if (level->empty()) break;
    level = &(*level)[0];
  }
  EXPECT_EQ(depth, kMsgpackDepthLimit);
  try {
    json_from_msgpack(nested(kMsgpackDepthLimit + 1));
    ADD_FAILURE() << "nesting beyond the limit was accepted";
  } catch (const MsgpackError& error) {
    // The number in the text also pins the value of the limit constant.
    EXPECT_STREQ(error.what(), "nesting deeper than 1024 levels");
  }
}

}  // namespace
}  // namespace tarnwick::core
