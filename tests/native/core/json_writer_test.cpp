/*
 * Pins the exact text the JSON writer gives for strings, doubles and whole values, and checks that
 * copies of a BoxedJson stand alone. Strings and doubles pass through small helpers that start
 * from an empty output, so a comparison covers everything written, quotes included. Whole values
 * go through to_json_text, and that text then serves as the reference for the piecewise writer,
 * whose pieces must join to it. Each test builds its own values, so none depends on another having
 * run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "tarnwick/core/json.hpp"

namespace tarnwick::core {
namespace {

std::string string_text(std::string_view text) {
  std::string out;
  write_json_string(out, text);
  return out;
}

std::string double_text(double value) {
  std::string out;
  write_json_double(out, value);
  return out;
}

TEST(JsonWriter, EscapesOnlyQuoteBackslashAndControlCharacters) {
  struct Case {
    std::string input;
    std::string written;
  };
  // The row that starts with NUL gives its length, 4, because a string built from the bare literal
  // would stop at the first byte and come out empty. The slash row shows that a slash passes
  // through without a backslash.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // Long enough for the sixteen-byte scan, with escapes at both ends.
      {"\"0123456789abcdefghijklmnopqrstuvwxyz\n", R"("\"0123456789abcdefghijklmnopqrstuvwxyz\n")"},
  };
  for (const Case& test_case : cases) EXPECT_EQ(string_text(test_case.input), test_case.written);
}

// Short strings are checked in overlapping loads and long ones block by
// block: a byte to escape is found wherever it stands, and a string with none
// is copied whole.
TEST(JsonWriter, FindsAByteToEscapeAtEveryPosition) {
  const std::pair<std::string, std::string> specials[] = {
      {"\"", "\\\""}, {"\\", "\\\\"}, {std::string(1, '\0'), "\\u0000"}, {"\x1f", "\\u001f"}, {"\n", "\\n"},
      // Not escaped: the bytes just outside the escaped ranges.
      {" ", " "}, {"\x7f", "\x7f"}, {"\xc3\xa9", "\xc3\xa9"}, {"]", "]"}, {"!", "!"}, {"#", "#"},
  };
  // Lengths up to 40 run past two sixteen-byte blocks and leave a remainder, and position may
  // equal length, which puts the special at the very end. Length 3 with position 1 gives one a,
  // the special, then bb.
  for (std::size_t length = 0; length <= 40; ++length) {
    for (std::size_t position = 0; position <= length; ++position) {
      for (const auto& [special, escaped] : specials) {
        const std::string before(position, 'a');
        const std::string after(length - position, 'b');
        EXPECT_EQ(string_text(before + special + after), "\"" + before + escaped + after + "\"")
            << length << " " << position << " " << escaped;
      }
    }
    // Appended after what the output already holds.
    std::string out = "[1,";
    write_json_string(out, std::string(length, 'x'));
    EXPECT_EQ(out, "[1,\"" + std::string(length, 'x') + "\"");
  }
}

TEST(JsonWriter, EveryControlCharacterHasOneForm) {
  for (int code = 0; code < 0x20; ++code) {
    std::string written = string_text(std::string(1, static_cast<char>(code)));
    if (code == 8 || code == 9 || code == 10 || code == 12 || code == 13) {
      EXPECT_EQ(written.size(), 4u) << code;
    } else {
      char expected[16];
      std::snprintf(expected, sizeof expected, "\"\\u%04x\"", code);
      EXPECT_EQ(written, expected);
    }
  }
}

TEST(JsonWriter, DoublesAreShortestRoundTrip) {
  struct Case {
    double value;
    const char* written;
  };
  // In these rows plain notation reaches from 0.00001 to 1e15 and keeps .0 on whole numbers, so
  // 1.0 still reads as a double. 1e-6 and 1e16 already take an exponent, written without a plus
  // sign. JSON has no infinity or NaN, hence null.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {100.0, "100.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e17, "1.5e17"},
      {123456789012345680000.0, "1.2345678901234568e20"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const Case& test_case : cases) EXPECT_EQ(double_text(test_case.value), test_case.written);
}

TEST(JsonWriter, ValuesAreCompactWithObjectKeysInByteOrder) {
  Json value = Json::object();
  value["b"] = 1;
  value["a"] = Json::array({nullptr, true, false, -3, std::uint64_t{18446744073709551615u}, 2.0, "x"});
  value["\xc3\xa9"] = Json::object();  // non-ASCII keys sort after ASCII ones
  value["B"] = std::numeric_limits<double>::quiet_NaN();
  // The keys went in as b, a, \xc3\xa9, B and come out by first byte: 0x42, 0x61, 0x62, 0xc3.
  EXPECT_EQ(to_json_text(value), "{\"B\":null,\"a\":[null,true,false,-3,18446744073709551615,2.0,\"x\"],\"b\":1,\"\xc3\xa9\":{}}");
  EXPECT_EQ(to_json_text(Json::array()), "[]");
  // The lowest value has no positive counterpart in 64 bits, so negating it before writing the
  // digits would overflow.
  EXPECT_EQ(to_json_text(Json(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
}

TEST(JsonWriter, PiecesJoinToTheWholeTextAndStaySmall) {
  Json value = Json::object();
  value["body"] = std::string(100'000, 'x') + "\"\n" + std::string(50'000, '\x01');
  value["list"] = Json::array();
  for (int index = 0; index < 5'000; ++index) value["list"].push_back({{"n", index}, {"s", "a\tb"}});
  value["status"] = 200;
  for (const std::size_t piece_bytes : {std::size_t{1}, std::size_t{4'096}, std::size_t{65'536}, std::size_t{1} << 30}) {
    std::string joined;
    std::size_t largest = 0;
    write_json_pieces(value, piece_bytes, [&](std::string_view piece) {
      joined.append(piece);
      largest = std::max(largest, piece.size());
    });
    EXPECT_EQ(joined, to_json_text(value)) << piece_bytes;
    // A piece is handed on once it is full: what was added last (a slice of
    // a string escaped, at most six bytes a byte, or a small member) may
    // take it past its size.
    if (piece_bytes < joined.size()) {
      // One-byte pieces get a bound of 71 and 4,096-byte pieces one of 28,736. A size of 2^30
      // exceeds the whole text, so no bound is checked for it.
      EXPECT_LT(largest, 7 * piece_bytes + 64) << piece_bytes;
    }
  }
}

TEST(BoxedJson, CopiesAreIndependentValues) {
  BoxedJson original(Json{{"k", 1}});
  BoxedJson copy = original;
  (*copy)["k"] = 2;
  EXPECT_EQ((*original)["k"], 1);
  EXPECT_FALSE(original == copy);
  BoxedJson moved = std::move(copy);
  EXPECT_EQ((*moved)["k"], 2);
  EXPECT_TRUE(copy->is_null());  // moving leaves null
  // A moved-from box can be assigned to and then holds a full value again.
  copy = original;
  EXPECT_TRUE(copy == original);
  EXPECT_TRUE(BoxedJson().get().is_null());
}

}  // namespace
}  // namespace tarnwick::core
