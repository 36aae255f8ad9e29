/*
 * Tests reading JSON that is still being streamed, in three layers. close_json_fragment completes
 * a cut text, repair_partial_json_text first skips ahead to the opening bracket, and
 * parse_partial_json_text reads the repaired text or returns nothing. Tables fix the result of
 * each layer, and a nesting test feeds extreme depth. The last test cuts whole documents at every
 * character and uses the two helpers above it to judge whether each value, or its absence, is
 * acceptable.
 */
#include "tarnwick/parsers/partial_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnwick::parsers {
namespace {

using core::Json;

// A cut string value is kept, but a key without a value goes together with the comma before it:
// {"a": 1, "b": {"c loses "c and then gets two closers. Half an escape is dropped, and so is a
// high surrogate still waiting for its partner. Bare words such as tr, surplus closers and
// trailing text pass through unchanged, which leaves it to the parser to refuse them.
TEST(CloseJsonFragment, ClosesWhatIsOpenAndDropsWhatCannotBeCompleted) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"a": 1, "b": [1, 2)", R"({"a": 1, "b": [1, 2]})"},
      {R"({"a": "hel)", R"({"a": "hel"})"},
      {R"({"a": 1, "b":)", R"({"a": 1})"},
      {R"({"a": 1, "b)", R"({"a": 1})"},
      {R"({"a)", R"({})"},
      {R"([1, 2,)", R"([1, 2])"},
      {R"({"a": [1, 2,)", R"({"a": [1, 2]})"},
      {R"([{"a": 1}, {"b)", R"([{"a": 1}, {}])"},
      {R"(["x", "y)", R"(["x", "y"])"},
      {R"({"k": "a\)", R"({"k": "a"})"},
      {R"({"a": tr)", R"({"a": tr})"},
      {R"({"a": "x{[)", R"({"a": "x{["})"},
      {R"({"a": "say \"hi)", R"({"a": "say \"hi"})"},
      {R"([1]])", R"([1]])"},
      {"[1, 2,   ", "[1, 2]"},
      {R"({"a": ["x", "y)", R"({"a": ["x", "y"]})"},
      {R"({"a": 1} thanks)", R"({"a": 1} thanks)"},
      {R"({"k": "a\\)", R"({"k": "a\\"})"},
      {"{\"a\": 1,\r\n  \"b\"\t", R"({"a": 1})"},
      {"{\"a\": \"x\",\xE2\x80\x83", R"({"a": "x"})"},  // an em space is white space too
      {R"({"a": 1, "b": {"c)", R"({"a": 1, "b": {}})"},
      {R"({"a": 1, "b": {)", R"({"a": 1, "b": {}})"},
      {R"({"a": {"b": "v"}, "c)", R"({"a": {"b": "v"}})"},
      {R"({"\"q)", R"({})"},  // the escaped quote is not taken for the opening one
      {R"({"a": "\u00)", R"({"a": ""})"},
      {R"({"a": "x\u)", R"({"a": "x"})"},
      {R"({"a": "x\ud83d)", R"({"a": "x"})"},
      {R"({"a": "x\ud83d\ude00)", R"({"a": "x\ud83d\ude00"})"},
      {R"({"a": "x\\\)", R"({"a": "x\\"})"},  // an escaped backslash, then a dangling one
      {"{", "{}"},
      {"[", "[]"},
      {"[[", "[[]]"},
  };
  for (const auto& [fragment, expected] : cases) EXPECT_EQ(close_json_fragment(fragment), expected) << fragment;
}

TEST(RepairPartialJson, StartsAtTheFirstBracket) {
  EXPECT_EQ(repair_partial_json_text("Here it is:\n```json\n{\"a\": 1"), R"({"a": 1})");
  EXPECT_EQ(repair_partial_json_text("list: [\"a"), R"(["a"])");
  EXPECT_EQ(repair_partial_json_text(""), std::nullopt);
  EXPECT_EQ(repair_partial_json_text("no brackets \"here\""), std::nullopt);
}

// The repair can succeed and the reading still fail: {"a": tr is closed to {"a": tr}, which is not
// JSON. That shows as nullopt, not as an exception.
TEST(ParsePartialJson, ReadsTheRepairOrNothing) {
  EXPECT_EQ(parse_partial_json_text(R"(Sure: {"a": 1, "b": [1, 2)"), Json({{"a", 1}, {"b", {1, 2}}}));
  EXPECT_EQ(parse_partial_json_text(""), std::nullopt);
  EXPECT_EQ(parse_partial_json_text("plain"), std::nullopt);
  EXPECT_EQ(parse_partial_json_text(R"({"a": tr)"), std::nullopt);
  EXPECT_EQ(parse_partial_json_text(R"({"a": 1} thanks)"), std::nullopt);
  EXPECT_EQ(parse_partial_json_text("[1]]"), std::nullopt);
  EXPECT_EQ(parse_partial_json_text("{\"a\": [1}"), std::nullopt);  // a closer of the wrong kind
  EXPECT_EQ(parse_partial_json_text("[1.5e"), std::nullopt);
}

TEST(ParsePartialJson, HostileNestingReadsAsNothing) {
  const std::string deep(100000, '[');
  const std::optional<std::string> repaired = repair_partial_json_text(deep);
  ASSERT_TRUE(repaired.has_value());
  // One closer for each of the 100,000 openers. The repair copes with this depth; it is the
  // reading that refuses it.
  EXPECT_EQ(repaired->size(), 200000u);
  EXPECT_EQ(parse_partial_json_text(deep), std::nullopt);
  std::string objects;
  for (int level = 0; level < 100000; ++level) objects += "{\"k\":";
  EXPECT_EQ(parse_partial_json_text(objects), std::nullopt);
}

// Whether `partial` could be what the document `full` looked like so far:
// everything before the last item of each container is whole, strings are
// prefixes, numbers are numbers.
bool is_consistent(const Json& partial, const Json& full) {
  // Must come before the type check: a prefix of -2.5e3 can read as the integer -2 while the full
  // value is floating point. Digits may be missing, so any two numbers pass.
  if (partial.is_number() && full.is_number()) return true;
  if (partial.type() != full.type()) return false;
  if (partial.is_string()) return full.get_ref<const std::string&>().starts_with(partial.get_ref<const std::string&>());
  if (partial.is_array()) {
    if (partial.size() > full.size()) return false;
    for (std::size_t index = 0; index < partial.size(); ++index) {
      const bool is_last = index + 1 == partial.size();
      // Only the last element can have been cut; those before it were followed by a comma and must
      // be equal.
      if (is_last ? !is_consistent(partial[index], full[index]) : partial[index] != full[index]) return false;
    }
    return true;
  }
  if (partial.is_object()) {
    // The loop cannot tell which member was written last, so it counts the differing ones instead.
    // At most one may be unfinished, since a member has to be complete before the next begins.
    std::size_t unequal = 0;
    for (const auto& [key, value] : partial.items()) {
      if (!full.contains(key) || !is_consistent(value, full.at(key))) return false;
      if (value != full.at(key)) ++unequal;
    }
    return unequal <= 1;
  }
  // Reached by booleans and null, which are either whole or not read at all.
  return partial == full;
}

// Whether the prefix ends inside a bare literal or number, where the repair
// is allowed not to read (the value there was never fully written).
bool ends_inside_bare_token(std::string_view prefix) {
  bool is_in_string = false;
  bool is_escaped = false;
  for (char byte : prefix) {
    if (is_in_string) {
      if (is_escaped) {
        is_escaped = false;
      } else if (byte == '\\') {
        is_escaped = true;
      } else if (byte == '"') {
        is_in_string = false;
      }
    } else if (byte == '"') {
      is_in_string = true;
    }
  }
  // An open string can be closed by the repair, so a missing value is not excused there.
  if (is_in_string || prefix.empty()) return false;
  const char last = prefix.back();
  return (last >= 'a' && last <= 'z') || (last >= '0' && last <= '9') || last == '-' || last == '+' || last == '.' ||
         last == 'E';
}

TEST(ParsePartialJson, EveryPrefixOfADocumentRepairsToAConsistentValue) {
  // The raw literals hand their backslashes to the JSON reader as escapes, while the fourth
  // document has real line breaks between its tokens.
  const std::vector<std::string> documents = {
      R"({"name": "Ada", "tags": ["math", "engines"], "age": 36, "alive": false, "spouse": null})",
      R"([{"id": 1, "text": "say \"hi\" \\ then\nleave"}, {"id": -2.5e3, "nested": {"deep": [[], {}, [1, [2]]]}}])",
      R"({"unicode": "\u00e9t\u00e9 \ud83d\ude00 日本 é", "empty": "", "obj": {}, "arr": []})",
      "{\n  \"pretty\": [\n    1,\n    2\n  ],\n  \"ok\": true\r\n}",
      R"({"a": {"b": {"c": {"d": "e"}}}, "list": ["x", "y", "z"], "n": 0.125})",
      R"(["\\", "\\\\", "\"", "a\\\"b", "\t"])",
  };
  for (const std::string& document : documents) {
    const Json full = core::parse_json(document);
    // Starts at 1 because the empty prefix has no value and ends_inside_bare_token does not excuse
    // it.
    for (std::size_t length = 1; length <= document.size(); ++length) {
      // Streamed text arrives in whole characters.
      if (length < document.size() && (static_cast<unsigned char>(document[length]) & 0xC0) == 0x80) continue;
      const std::string_view prefix = std::string_view(document).substr(0, length);
      const std::optional<Json> value = parse_partial_json_text(prefix);
      if (!value) {
        EXPECT_TRUE(ends_inside_bare_token(prefix)) << "no value for prefix: " << prefix;
        continue;
      }
      EXPECT_TRUE(is_consistent(*value, full)) << "prefix: " << prefix << "\nvalue: " << value->dump();
    }
    // Stricter than is_consistent, which would let a wrong number pass: the whole document must
    // read as exactly the same value.
    EXPECT_EQ(parse_partial_json_text(document), full);
  }
}

}  // namespace
}  // namespace tarnwick::parsers
