// The one-pass reading must give what the repair gives, value for value and
// type for type, or give up. Values are compared by their written text, which
// tells 1 from 1.0 and -0.0 from 0.0 and lists keys in order.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tarnwick/core/json.hpp"
#include "tarnwick/parsers/partial_json.hpp"

namespace tarnwick::parsers {
namespace {

// What the one pass decided: the written value, or nullopt for no value;
// nothing when it left the text to the repair.
using Decision = std::optional<std::optional<std::string>>;

Decision one_pass(std::string_view text) {
  JsonTreeSink sink;
  switch (read_partial_json(text, sink)) {
    case PartialJsonRead::kValue: return std::optional<std::string>(core::to_json_text(sink.take()));
    case PartialJsonRead::kNoValue: return std::optional<std::string>();
    case PartialJsonRead::kUndecided: break;
  }
  return std::nullopt;
}

std::optional<std::string> through_repair(std::string_view text) {
  const std::optional<core::Json> value = parse_partial_json_text(text);
  if (!value) return std::nullopt;
  return core::to_json_text(*value);
}

TEST(ReadPartialJson, ReadsWholeAndCutDocumentsAsTheRepairDoes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Whole documents, with what may surround them.
      {R"(Sure: {"b": 1, "a": [true, false, null]}  )", R"({"a":[true,false,null],"b":1})"},
      {"```json\n[1, -2, 3.5, -0, 1e2, 18446744073709551615, 18446744073709551616, -9223372036854775808]\n",
       "[1,-2,3.5,-0.0,100.0,18446744073709551615,1.8446744073709552e19,-9223372036854775808]"},
      {R"({"k": 1, "k": 2, "a": {"z": 0, "y": 1}})", R"({"a":{"y":1,"z":0},"k":2})"},
      {R"(["\u00e9\ud83d\ude00\n\"\\\/", "日本"])", "[\"\xC3\xA9\xF0\x9F\x98\x80\\n\\\"\\\\/\",\"日本\"]"},
      // Cut documents.
      {R"({"a": 1, "b": [1, 2)", R"({"a":1,"b":[1,2]})"},
      {R"({"a": "hel)", R"({"a":"hel"})"},
      {R"({"a": 1, "b":)", R"({"a":1})"},
      {R"({"a": 1, "b": )", R"({"a":1})"},
      {R"({"a": 1, "b)", R"({"a":1})"},
      {R"({"a": 1, "b" )", R"({"a":1})"},
      {R"({"a": 1,)", R"({"a":1})"},
      {R"({"a": "x" , )", R"({"a":"x"})"},
      {R"({"a)", "{}"},
      {R"([{"a": 1}, {"b)", R"([{"a":1},{}])"},
      {R"([1, 2, )", "[1,2]"},
      {R"([1, 12)", "[1,12]"},
      {R"([true)", "[true]"},
      {R"({"k": "a\)", R"({"k":"a"})"},
      {R"({"a": "\u00)", R"({"a":""})"},
      {R"({"a": "x\ud83d)", R"({"a":"x"})"},
      {R"({"a": "x\ud83d\)", R"({"a":"x"})"},
      {R"({"a": "x\ud83d\ude0)", R"({"a":"x"})"},
      {R"({"a": "x\\\)", R"({"a":"x\\"})"},
      {R"({"a": "say \"hi)", R"({"a":"say \"hi"})"},
      {R"({"a": 1, "b": {"c)", R"({"a":1,"b":{}})"},
      {R"({"a": {"b": "v"}, "c)", R"({"a":{"b":"v"}})"},
      {"[[", "[[]]"},
      {"{", "{}"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(through_repair(text), expected) << text;  // the cases hold for the repair itself
    EXPECT_EQ(one_pass(text), Decision(expected)) << text;
  }
}

TEST(ReadPartialJson, FindsNoValueWhereTheRepairReadsNone) {
  for (const std::string text : {"", "no bracket", R"({"a": tr)", "[n", "[1.", "[-", "[1e", "[1e+", "[0.5E-"}) {
    EXPECT_EQ(through_repair(text), std::nullopt) << text;
    EXPECT_EQ(one_pass(text), Decision(std::optional<std::string>())) << text;
  }
}

TEST(ReadPartialJson, LeavesTheRestToTheRepair) {
  const std::vector<std::string> cases = {
      R"({"a": tx)",             // not a literal
      R"({"a": 1} thanks)",      // text after the document
      "{\"a\": 1}\n```",
      "[1]]",
      R"({"a": [1})",            // a closer of the wrong kind
      R"({"a" :)",               // white space before a colon cut after it
      R"({"a": 1, "b\x)",        // an escape that does not exist, in a dropped key
      "{\"a\": \"x\",\xE2\x80\x83",  // white space the repair trims, the reader does not
      "[1\f",
      R"(["\udc00"])",           // a lone low surrogate
      R"(["\ud83dx"])",
      "[\"tab\there\"]",         // a control character
      "[1e400]",                 // out of range
      "[\"\xC3\"]",              // not UTF-8
      "[\"\xE6\x97",             // cut inside a character
  };
  for (const std::string& text : cases) {
    EXPECT_EQ(one_pass(text), std::nullopt) << text;
  }
}

TEST(ReadPartialJson, NestingStopsWhereTheReaderStops) {
  for (const int depth : {127, 128}) {
    const std::string whole = std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
    const std::string cut = std::string(static_cast<std::size_t>(depth), '[');
    for (const std::string& text : {whole, cut}) {
      const Decision fast = one_pass(text);
      if (depth == 127) {
        ASSERT_TRUE(fast.has_value() && fast->has_value());
        EXPECT_EQ(*fast, through_repair(text));
      } else {
        EXPECT_EQ(fast, std::nullopt);
        EXPECT_EQ(through_repair(text), std::nullopt);
      }
    }
  }
}

// A generator of well-formed documents that uses every part of the grammar
// the reader handles: all escapes (surrogate pairs too), raw UTF-8, every
// number form, literals, white space between every token, duplicate and
// unordered keys, nesting.
class DocumentGenerator {
 public:
  explicit DocumentGenerator(std::uint64_t seed) : state_(seed) {}

  std::string document() {
    std::string out;
    container(out, 0);
    return out;
  }

 private:
  std::uint64_t next() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return state_ >> 33;
  }
  std::size_t below(std::size_t bound) { return static_cast<std::size_t>(next() % bound); }

  void space(std::string& out) {
    static constexpr const char* kSpaces[] = {"", "", "", " ", "\n  ", "\t", "\r\n", "  "};
    out += kSpaces[below(8)];
  }

  void string(std::string& out) {
    static constexpr const char* kPieces[] = {
        "a", "key", "Z", "value", " ", "\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t", "\\u0041",
        "\\u00e9", "\\u20AC", "\\ud83d\\ude00", "\xC3\xA9", "\xE6\x97\xA5", "\xF0\x9F\x98\x80", "{", "]", ":", ",",
    };
    out += '"';
    const std::size_t pieces = below(6);
    for (std::size_t piece_idx = 0; piece_idx < pieces; ++piece_idx) out += kPieces[below(std::size(kPieces))];
    out += '"';
  }

  void scalar(std::string& out) {
    static constexpr const char* kScalars[] = {
        "0", "-0", "7", "-12", "3.25", "-0.5", "1e3", "2E-2", "6.02e+23", "18446744073709551615",
        "18446744073709551616", "-9223372036854775808", "-9223372036854775809", "123456789012345678901234",
        "true", "false", "null",
    };
    if (below(3) == 0) {
      string(out);
    } else {
      out += kScalars[below(std::size(kScalars))];
    }
  }

  void value(std::string& out, int depth) {
    if (depth < 5 && below(3) == 0) {
      container(out, depth + 1);
    } else {
      scalar(out);
    }
  }

  void container(std::string& out, int depth) {
    const bool is_object = below(2) == 0;
    out += is_object ? '{' : '[';
    const std::size_t members = below(5);
    for (std::size_t member_idx = 0; member_idx < members; ++member_idx) {
      if (member_idx > 0) out += ',';
      space(out);
      if (is_object) {
        string(out);
        space(out);
        out += ':';
        space(out);
      }
      value(out, depth);
      space(out);
    }
    out += is_object ? '}' : ']';
  }

  std::uint64_t state_;
};

// Where the one pass may leave a prefix of a well-formed document to the
// repair: inside a character, or right after a colon (the one with white
// space before it). Everywhere else it decides, value or none.
bool may_give_up(std::string_view document, std::size_t length) {
  const std::string_view prefix = document.substr(0, length);
  if (length < document.size() && (static_cast<unsigned char>(document[length]) & 0xC0) == 0x80) return true;
  const std::size_t last = prefix.find_last_not_of(" \t\r\n");
  return last != std::string_view::npos && prefix[last] == ':';
}

TEST(ReadPartialJson, EveryPrefixOfGeneratedDocumentsReadsAsTheRepairDoes) {
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    const std::string document = "Here: " + DocumentGenerator(seed).document();
    bool whole_was_read = false;
    for (std::size_t length = 0; length <= document.size(); ++length) {
      const std::string_view prefix = std::string_view(document).substr(0, length);
      const Decision fast = one_pass(prefix);
      if (!fast) {
        EXPECT_TRUE(may_give_up(document, length)) << "gave up on prefix: " << prefix;
        continue;
      }
      ASSERT_EQ(*fast, through_repair(prefix)) << "prefix: " << prefix;
      whole_was_read = length == document.size();
    }
    EXPECT_TRUE(whole_was_read) << document;
  }
}

}  // namespace
}  // namespace tarnwick::parsers
