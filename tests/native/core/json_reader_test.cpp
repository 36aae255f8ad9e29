/*
 * Checks the JSON reader in both of its uses: parse_json, which turns a whole text into a value,
 * and JsonReader, which a caller steps through member by member. The helpers turn a thrown
 * JsonError into its message, so accepted and refused inputs can sit in one table. Much of the
 * care goes to places where a fast path and the general path must agree, to the exact line and
 * column of a failure, and to the depth limit, which holds for skipped values as for read ones.
 * The closing tests fix the wording that typed reads and other callers share.
 */
#include "tarnwick/core/json_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tarnwick/core/json.hpp"

namespace tarnwick::core {
namespace {

// Gives the message with its position, or "accepted" when nothing is thrown, so a missing failure
// shows up as an ordinary mismatch.
std::string parse_failure(std::string_view text) {
  try {
    parse_json(text);
  } catch (const JsonError& error) {
    return error.what();
  }
  return "accepted";
}

// A depth of 3 gives [[[]]], so the deepest level is an empty array and opening bracket number n
// stands at column n.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonReader, ClassifiesNumbersLikeTheGeneralValue) {
  EXPECT_TRUE(parse_json("0").is_number_unsigned());
  EXPECT_TRUE(parse_json("18446744073709551615").is_number_unsigned());
  EXPECT_EQ(parse_json("18446744073709551615").get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  // One past the largest unsigned value is no error: the number changes to a double and loses
  // exactness. The same happens just below the smallest signed value.
  EXPECT_TRUE(parse_json("18446744073709551616").is_number_float());
  EXPECT_TRUE(parse_json("-1").is_number_integer());
  EXPECT_EQ(parse_json("-9223372036854775808").get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(parse_json("-9223372036854775809").is_number_float());
  EXPECT_TRUE(parse_json("1.0").is_number_float());
  EXPECT_TRUE(parse_json("1e2").is_number_float());
  EXPECT_EQ(parse_json("1e2").get<double>(), 100.0);
  EXPECT_EQ(parse_json("2.5E-3").get<double>(), 0.0025);
  // A number too small for a double becomes zero, while one too large, such as 1e400, is a
  // failure.
  EXPECT_EQ(parse_json("1e-400").get<double>(), 0.0);
  EXPECT_EQ(parse_json("0.1").get<double>(), 0.1);  // correctly rounded
}

// Plain integers take a short path of their own; every neighbour of it must
// read as the general path reads it.
TEST(JsonReader, ReadsIntegersAtTheEdgesOfTheShortPath) {
  struct Case {
    std::string text;
    std::string written;  // the value written back; doubles carry a point or exponent
  };
  const Case cases[] = {
      {"7", "7"},
      {"-7", "-7"},
      {"1234567890123456789", "1234567890123456789"},  // nineteen digits
      {"-1234567890123456789", "-1234567890123456789"},
      {"9999999999999999999", "9999999999999999999"},
      {"-9999999999999999999", "-1e19"},  // below the signed range
      {"12345678901234567890", "12345678901234567890"},  // twenty digits, still unsigned
      {"99999999999999999999", "1e20"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775808", "9223372036854775808"},
      {"-0", "-0.0"},
      {"0", "0"},
      {"-0.0", "-0.0"},
      {"10", "10"},
      {"12.5", "12.5"},
      {"12e1", "120.0"},
      {"12E+1", "120.0"},
      {"0e0", "0.0"},
  };
  for (const Case& test_case : cases) {
    // Each number is tried at the very end of the text, directly before a bracket, and before a
    // comma with twenty spaces behind, so that it is met both with and without plenty of text to
    // follow.
    for (const std::string& text : {test_case.text, "[" + test_case.text + "]", "[" + test_case.text + ",1]" + std::string(20, ' ')}) {
      std::string expected = test_case.written;
      // The written form has no padding: for 7 the three texts must give 7, [7] and [7,1].
      if (text.front() == '[') expected = "[" + expected + (text.find(",1]") != std::string::npos ? ",1]" : "]");
      EXPECT_EQ(to_json_text(parse_json(text)), expected) << text;
    }
  }
  // Comparing with zero would not do, since -0.0 equals 0.0; the sign bit tells them apart. No
  // integer can hold a negative zero, which is why "-0" reads as a double.
  EXPECT_TRUE(std::signbit(parse_json("-0").get<double>()));
  EXPECT_TRUE(parse_json("12345678901234567890").is_number_unsigned());
  // A second digit after a leading zero and a minus without a digit are faults of the number
  // itself. In [1x] the number is complete after the 1, so the complaint is about the missing
  // separator.
  EXPECT_EQ(parse_failure("[00]"), "invalid number at line 1 column 3");
  EXPECT_EQ(parse_failure("[-]"), "invalid number at line 1 column 3");
  EXPECT_EQ(parse_failure("[-x]"), "invalid number at line 1 column 3");
  EXPECT_EQ(parse_failure("[1x]"), "expected `,` or `]` at line 1 column 3");
}

TEST(JsonReader, ReadsOnlyUnsignedIntegersAsUnsignedNumbers) {
  auto read = [](std::string text) -> std::string {
    try {
      JsonReader reader(text);
      // "none" means a well-formed number of another sort. It has been consumed all the same, or
      // the finish() that follows would throw. Text that is no number throws, and so does one
      // beyond the range of a double.
      const std::optional<std::uint64_t> number = reader.read_number_if_unsigned();
      reader.finish();
      return number ? std::to_string(*number) : "none";
    } catch (const JsonError& error) {
      return error.what();
    }
  };
  EXPECT_EQ(read("19"), "19");
  EXPECT_EQ(read(" 18446744073709551615 "), "18446744073709551615");
  EXPECT_EQ(read("18446744073709551616"), "none");
  EXPECT_EQ(read("-1"), "none");
  EXPECT_EQ(read("-0"), "none");
  EXPECT_EQ(read("1.0"), "none");
  EXPECT_EQ(read("1e2"), "none");
  EXPECT_EQ(read("1e400"), "number out of range at line 1 column 5");
  EXPECT_EQ(read("\"7\""), "invalid type: string \"7\", expected a number at line 1 column 3");
  EXPECT_EQ(read(""), "EOF while parsing a value at line 1 column 0");
}

// Strings shorter than one block are settled by one look at the next sixteen
// bytes; longer ones, and those near the end of the text, by the general
// scan. Whatever stands at whatever position, both give the same string or
// the same failure, in values and in keys.
TEST(JsonReader, ReadsStringsWithASpecialByteAtEveryPosition) {
  struct Special {
    std::string raw;
    std::string read;      // the unescaped bytes, when the string is good
    std::string failure;   // else the failure, placed at the column after the byte
  };
  const Special specials[] = {
      {"\\n", "\n", ""},
      {"\\\"", "\"", ""},
      {"\\u00e9", "\xc3\xa9", ""},
      {"\\ud83d\\ude00", "\xf0\x9f\x98\x80", ""},
      {"\xc3\xa9", "\xc3\xa9", ""},                    // two bytes, maybe across a block edge
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", ""},    // four bytes
      {"\x7f", "\x7f", ""},
      {"\x01", "", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\x1f", "", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\\x", "", "invalid escape"},
  };
  // Twenty spaces leave at least sixteen readable bytes behind even an empty string, so each case
  // runs both near the end of the text and far from it.
  const std::string padding(20, ' ');
  // Lengths up to 36 pass two blocks of sixteen, so the special byte also lands just before, on
  // and after the block edges.
  for (std::size_t length = 0; length <= 36; ++length) {
    for (std::size_t position = 0; position <= length; ++position) {
      for (const Special& special : specials) {
        const std::string before(position, 'a');
        const std::string after(length - position, 'b');
        const std::string raw = before + special.raw + after;
        // The opening bracket or brace and the quote take two columns, which are added below. A
        // control byte at position 0 is therefore reported at column 3.
        const std::size_t failure_column = position + special.raw.size();
        for (const bool is_key : {false, true}) {
          for (const std::string& tail : {std::string(), padding}) {
            const std::string text = (is_key ? "{\"" + raw + "\":1}" : "[\"" + raw + "\"]") + tail;
            const std::string context = text + " @" + std::to_string(position);
            if (special.failure.empty()) {
              const Json value = parse_json(text);
              const std::string read = before + special.read + after;
              if (is_key) {
                EXPECT_EQ(value.begin().key(), read) << context;
              } else {
                EXPECT_EQ(value[0].get<std::string>(), read) << context;
              }
            } else {
              EXPECT_EQ(parse_failure(text), special.failure + " at line 1 column " + std::to_string(2 + failure_column))
                  << context;
            }
          }
        }
      }
      // Malformed UTF-8 is reported at the closing quote.
      const std::string bad = "[\"" + std::string(position, 'a') + "\xc3" + std::string(length - position, 'b') + "\"]" + padding;
      // The lead byte \xc3 lacks its continuation byte. Two columns of opening, length + 1 bytes
      // of content and then the quote make length + 4: with length 0 the quote stands at column 4.
      EXPECT_EQ(parse_failure(bad), "invalid unicode code point at line 1 column " + std::to_string(length + 4)) << position;
    }
  }
}

TEST(JsonReader, ReadsStringsWithEveryEscape) {
  // The last two escapes are a surrogate pair and must join into one character of four UTF-8
  // bytes.
  EXPECT_EQ(parse_json(R"("\"\\\/\b\f\n\r\t\u00e9\u20AC\ud83d\ude00")").get<std::string>(),
            "\"\\/\b\f\n\r\t\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  EXPECT_EQ(parse_json("\"caf\xc3\xa9\"").get<std::string>(), "caf\xc3\xa9");
}

TEST(JsonReader, ObjectsKeepTheLastDuplicateInKeyOrder) {
  // The second "b" replaces the first, and the members are written in sorted order, not in the
  // order of the text.
  Json value = parse_json(R"({"b":1,"a":2,"b":3})");
  EXPECT_EQ(to_json_text(value), R"({"a":2,"b":3})");
}

TEST(JsonReader, ReportsFailuresWithTheirPosition) {
  struct Case {
    std::string input;
    const char* failure;
  };
  // Columns count bytes from 1, so a two-byte sequence moves the closing quote by two. Text that
  // ends early is reported at its last byte, which gives column 0 for an empty text. A newline
  // starts the next line at column 0, so a raw newline inside a string is reported on the line
  // after it.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"[1]\n  x", "trailing characters at line 2 column 3"},
      {"{\n\"a\":\n\"b\nc\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 4 column 0"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 7"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "invalid number at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {std::string(400, '9'), "number out of range at line 1 column 400"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc3\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc0\x80\"", "invalid unicode code point at line 1 column 4"},      // overlong
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},  // surrogate
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"},  // above U+10FFFF
      {"{\"\xff\":1}", "invalid unicode code point at line 1 column 4"},
  };
  for (const Case& test_case : cases) EXPECT_EQ(parse_failure(test_case.input), test_case.failure) << test_case.input;
}

TEST(JsonReader, LimitsNestingTo127Levels) {
  EXPECT_EQ(parse_failure(nested_arrays(127)), "accepted");
  EXPECT_EQ(parse_failure(nested_arrays(128)), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int level = 0; level < 128; ++level) objects += "{\"a\":";
  objects += "1" + std::string(128, '}');
  // Each level takes the five bytes {"a": and so 127 levels fill 635 columns; the brace that goes
  // too deep is at 636.
  EXPECT_EQ(parse_failure(objects), "recursion limit exceeded at line 1 column 636");
}

// Reads an object whose every member is skipped.
std::string skip_members_failure(std::string_view text) {
  try {
    JsonReader reader(text);
    // The calls have an order: open the object, ask for keys until there are none, close it, then
    // check that nothing follows.
    reader.begin_object();
    while (reader.next_key()) reader.skip_value();
    reader.end_object();
    reader.finish();
  } catch (const JsonError& error) {
    return error.what();
  }
  return "accepted";
}

TEST(JsonReader, SkippedValuesCountTowardsTheDepthLimit) {
  struct Case {
    std::string text;
    std::string failure;
  };
  // The object is the first level: its member may nest 126 more.
  const std::string deepest_empty = std::string(126, '[') + "{}" + std::string(126, ']');
  // The opening {"skip": takes eight columns and one level, so the bracket that goes too deep is
  // number 127 of the member, at column 135. With 100000 brackets the column is the same, so the
  // limit acts while the value is scanned and not after it. In the last case "c" and "d" bring the
  // depth to 3, and the 125 brackets after them would reach 128.
  const Case cases[] = {
      {"{\"skip\":" + nested_arrays(126) + "}", "accepted"},
      {"{\"skip\":" + nested_arrays(127) + "}", "recursion limit exceeded at line 1 column 135"},
      {"{\"skip\":" + nested_arrays(100000) + "}", "recursion limit exceeded at line 1 column 135"},
      {"{\"skip\":" + std::string(125, '[') + "{}" + std::string(125, ']') + "}", "accepted"},
      {"{\"skip\":" + deepest_empty + "}", "recursion limit exceeded at line 1 column 135"},
      {"{\"skip\":" + std::string(125, '[') + "[]" + std::string(125, ']') + "}", "accepted"},
      // Levels closed on the way give their room back.
      {"{\"a\":" + nested_arrays(126) + ",\"b\":[" + nested_arrays(125) + "," + nested_arrays(125) + "]}", "accepted"},
      {"{\"a\":[{\"b\":" + nested_arrays(124) + "}],\"c\":{\"d\":[" + nested_arrays(124) + "]}}", "accepted"},
      {"{\"a\":[{\"b\":" + nested_arrays(124) + "}],\"c\":{\"d\":[" + nested_arrays(125) + "]}}",
       "recursion limit exceeded at line 1 column 397"},
  };
  for (const Case& test_case : cases) {
    // One of the texts is over 200000 bytes long, so a failure shows just its beginning.
    EXPECT_EQ(skip_members_failure(test_case.text), test_case.failure) << test_case.text.substr(0, 40);
  }

  // A value skipped at the top has the whole depth, like one that is read.
  const std::string deepest = nested_arrays(127);
  JsonReader top(deepest);
  top.skip_value();
  top.finish();
  const std::string deeper = nested_arrays(128);
  JsonReader too_deep(deeper);
  EXPECT_THROW(too_deep.skip_value(), JsonError);

  // The list under "a" is still open when the brace arrives, and skipping has to notice that.
  JsonReader unbalanced("[[1],{\"a\":[}]");
  EXPECT_THROW(unbalanced.skip_value(), JsonError);
}

TEST(JsonReader, SkippedStringsAreCheckedOnlyForEscapesAndControls) {
  // Reading this string would fail on the byte \xff, yet skipping lets it pass. A document that
  // was accepted may therefore still hold malformed text in the members nobody read.
  std::string text = "{\"a\":\"\xff\\ud800\",\"b\":2}";
  JsonReader reader(text);
  reader.begin_object();
  ASSERT_EQ(reader.next_key(), "a");
  reader.skip_value();
  ASSERT_EQ(reader.next_key(), "b");
  // Getting 2 here shows that the skip stopped exactly at the end of the string.
  EXPECT_EQ(reader.read_unsigned("u32", 0xFFFFFFFF), 2u);
  EXPECT_FALSE(reader.next_key());
}

TEST(JsonReader, TypedValuesUseTheRecordWording) {
  // Takes the read as a callable, so that each typed read can be tried on a fresh reader over its
  // own text.
  auto failure = [](std::string text, auto read) -> std::string {
    JsonReader reader(text);
    try {
      read(reader);
    } catch (const JsonError& error) {
      return error.what();
    }
    return "accepted";
  };
  // The name goes into the message; the second argument is the largest value accepted.
  auto read_u32 = [](JsonReader& reader) { reader.read_unsigned("u32", 0xFFFFFFFF); };
  EXPECT_EQ(failure("-1", read_u32), "invalid value: integer `-1`, expected u32 at line 1 column 2");
  EXPECT_EQ(failure("4294967296", read_u32), "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
  EXPECT_EQ(failure("1.5", read_u32), "invalid type: floating point `1.5`, expected u32 at line 1 column 3");
  EXPECT_EQ(failure("\"7\"", read_u32), "invalid type: string \"7\", expected u32 at line 1 column 3");
  auto read_bool = [](JsonReader& reader) { reader.read_bool(); };
  EXPECT_EQ(failure("null", read_bool), "invalid type: null, expected a boolean at line 1 column 4");
  // A scalar of the wrong type is consumed first and reported at its last byte. An array is
  // reported before its bracket is consumed, hence column 0.
  EXPECT_EQ(failure("[true]", read_bool), "invalid type: sequence, expected a boolean at line 1 column 0");
  auto read_record = [](JsonReader& reader) { reader.begin_record("struct Point"); };
  EXPECT_EQ(failure(" 12", read_record), "invalid type: integer `12`, expected struct Point at line 1 column 3");
  auto short_record = [](JsonReader& reader) {
    reader.begin_record("struct Point");
    // invalid_length carries no position; the reader adds its own, here the closing bracket at
    // column 3.
    if (!reader.next_element()) reader.fail_in_array(invalid_length(0, "struct Point with 2 elements"));
  };
  EXPECT_EQ(failure("[ ]", short_record), "invalid length 0, expected struct Point with 2 elements at line 1 column 3");
  // Reads one element where the text has two. end_array steps over the comma and the space and
  // reports the second element, at column 5.
  auto longer_record = [](JsonReader& reader) {
    reader.begin_record("struct Point");
    reader.next_element();
    reader.read_double();
    reader.end_array();
  };
  EXPECT_EQ(failure("[1, 2]", longer_record), "trailing characters at line 1 column 5");
}

TEST(JsonReader, ReadsAnEnclosingDocumentElementByElement) {
  JsonReader reader(" {\"version\": 1, \"items\": [\"a\", null, \"b\"], \"extra\": {\"x\": [1]}} ");
  reader.begin_object();
  std::vector<std::string> items;
  // next_key gives an empty optional at the end of the object. The order of the members is up to
  // the text, so the loop branches on the key and does not expect a fixed sequence.
  while (auto key = reader.next_key()) {
    if (*key == "version") {
      EXPECT_EQ(reader.read_unsigned("u32", 0xFFFFFFFF), 1u);
    } else if (*key == "items") {
      // next_element must come before each read, since it passes the comma and tells when the list
      // ends. A null gives an empty optional and is stored as "-", which keeps its place among the
      // items.
      reader.begin_array();
      while (reader.next_element()) items.push_back(reader.read_optional_string().value_or("-"));
      reader.end_array();
    }
    // "extra" is left unread: the next key skips it.
  }
  reader.end_object();
  reader.finish();
  EXPECT_EQ(items, (std::vector<std::string>{"a", "-", "b"}));
}

TEST(JsonWording, NamesFoundValues) {
  EXPECT_EQ(describe_json(Json(nullptr)), "null");
  EXPECT_EQ(describe_json(Json(true)), "boolean `true`");
  EXPECT_EQ(describe_json(Json(5)), "integer `5`");
  EXPECT_EQ(describe_json(Json(-5)), "integer `-5`");
  // Whole doubles keep their ".0", so a message can tell 1.0 from the integer 1. Exponents are
  // written out in full, unlike in to_json_text, which writes 1e20.
  EXPECT_EQ(describe_json(Json(1.0)), "floating point `1.0`");
  EXPECT_EQ(describe_json(Json(1e300)), "floating point `1" + std::string(300, '0') + ".0`");
  EXPECT_EQ(describe_json(Json(1e-7)), "floating point `0.0000001`");
  EXPECT_EQ(describe_json(Json(-0.5)), "floating point `-0.5`");
  // Quotes, backslashes and control characters are escaped, those without a short form as their
  // code in braces, while the two-byte letter at the end stays as it is.
  EXPECT_EQ(describe_json(Json("a\"b\\c\n\t\x01\x7f\xc3\xa9")), "string \"a\\\"b\\\\c\\n\\t\\u{1}\\u{7f}\xc3\xa9\"");
  EXPECT_EQ(describe_json(Json::array()), "sequence");
  EXPECT_EQ(describe_json(Json::object()), "map");
  // The wording depends on the number of choices: one stands alone, two are joined by "or", and
  // three are listed after "one of".
  EXPECT_STREQ(unknown_variant("x", {"a"}).what(), "unknown variant `x`, expected `a`");
  EXPECT_STREQ(unknown_variant("x", {"a", "b"}).what(), "unknown variant `x`, expected `a` or `b`");
  EXPECT_STREQ(unknown_variant("x", {"a", "b", "c"}).what(), "unknown variant `x`, expected one of `a`, `b`, `c`");
  EXPECT_STREQ(invalid_length(3, "1 element in sequence").what(), "invalid length 3, expected 1 element in sequence");
}

TEST(JsonError, DisplaysThePositionOnlyWhenKnown) {
  EXPECT_STREQ(JsonError("missing field `a`").what(), "missing field `a`");
  JsonError positioned("missing field `a`", 2, 7);
  EXPECT_STREQ(positioned.what(), "missing field `a` at line 2 column 7");
  // message() leaves the position out, so the text can be used again without repeating a line and
  // column.
  EXPECT_EQ(positioned.message(), "missing field `a`");
  EXPECT_EQ(positioned.line(), 2u);
  EXPECT_EQ(positioned.column(), 7u);
}

}  // namespace
}  // namespace tarnwick::core
