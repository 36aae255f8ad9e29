/*
 * Pins what the yes/no, comma, Markdown and numbered list parsers give for raw model text, prose
 * and odd punctuation included. The tests are table-driven: each row goes through one parser call
 * and is compared with an exact result, and for most tables the input is printed on a mismatch.
 * Text with no yes/no answer is an error, whereas text with no list items is just an empty list.
 * The tests share no state, so a row can be added or moved without touching the others.
 */
#include "tarnwick/parsers/list_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarnwick/core/error.hpp"
#include "tarnwick/parsers/format_instructions.hpp"

namespace tarnwick::parsers {
namespace {

using Items = std::vector<std::string>;

struct BooleanCase {
  std::string text;
  bool expected;
};

// Tokens are compared whole and in text order: "0.5" splits at the dot, and its first token "0"
// already answers false, just as "no, yes" stops at "no".
TEST(ParseBoolean, FirstTokenInEitherSetDecides) {
  const std::vector<BooleanCase> cases = {
      {"Yes.", true},
      {"NO", false},
      {"The answer is: TRUE", true},
      {"I don't know", true},  // the apostrophe leaves the token "t"
      {"1", true},
      {"0", false},
      {"0.5", false},
      {"no, yes", false},
      {"wrong_answer? no", false},  // "wrong_answer" is one token, in neither set
      {"Affirmative!", true},
      {"\xC3\xA9yes", true},  // a non-ASCII letter only separates tokens
      {"ja\xE2\x80\x94no", false},
      {"correct\r\n", true},
  };
  for (const BooleanCase& test_case : cases) {
    EXPECT_EQ(parse_boolean_text(test_case.text), test_case.expected) << test_case.text;
  }
}

TEST(ParseBoolean, TextWithoutAnswerFailsWithTheQuotedText) {
  // "10" fails although "1" and "0" are answers, since it is one token. The explicit length 4
  // keeps the zero byte, where a plain literal would end the string at "a".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"maybe", "parse error: parse_boolean: no yes/no token found in \"maybe\""},
      {"", "parse error: parse_boolean: no yes/no token found in \"\""},
      {"10", "parse error: parse_boolean: no yes/no token found in \"10\""},
      {"100%", "parse error: parse_boolean: no yes/no token found in \"100%\""},
      {"say \"hi\"\n\tit's\\", R"(parse error: parse_boolean: no yes/no token found in "say \"hi\"\n\tit's\\")"},
      {std::string("a\0b\r", 4), R"(parse error: parse_boolean: no yes/no token found in "a\0b\r")"},
      // Non-printable characters as code points; printable non-ASCII as is.
      {"\x7F\xE2\x80\x8B\xC2\xA0\xC3\xA9", "parse error: parse_boolean: no yes/no token found in "
                                           "\"\\u{7f}\\u{200b}\\u{a0}\xC3\xA9\""},
  };
  for (const auto& [text, message] : cases) {
    try {
      parse_boolean_text(text);
      // Records the failure and lets the loop go on to the next row, where FAIL would leave the
      // test.
      ADD_FAILURE() << "no failure for " << text;
    } catch (const core::Error& error) {
      EXPECT_EQ(error.kind(), core::ErrorKind::kParse);
      EXPECT_EQ(std::string(error.what()), message);
    }
  }
}

// One pair goes and the inside is not trimmed again, so "' a '" keeps its spaces. A lone quote or
// two different quotes are no pair and stay.
TEST(CleanListItem, RemovesOneMatchingQuotePairAfterTrimming) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  'a'  ", "a"}, {"\"b\"", "b"}, {"' a '", " a "}, {"'x\"", "'x\""}, {"''", ""},
      {"'", "'"},       {"\"'q'\"", "'q'"}, {"\xE3\x80\x80z\xC2\x85", "z"},
  };
  for (const auto& [item, expected] : cases) EXPECT_EQ(clean_list_item(item), expected) << item;
}

struct ListCase {
  std::string text;
  Items expected;
};

// On equal comma counts the later line wins, hence blue and pink. The chosen line loses its
// lead-in up to the colon, and its last item is cut at a sentence end, which is why "4.5" in last
// place becomes "4" while "3.5" before it stays whole.
TEST(ParseCommaList, PicksTheLineWithMostCommasAndDropsProse) {
  const std::vector<ListCase> cases = {
      {"Here are some colours: red, green, and blue.", {"red", "green", "and blue"}},
      {"Sure!\nred, green\nblue, pink", {"blue", "pink"}},
      {"Paris.", {"Paris"}},
      {"Really?", {"Really?"}},
      {"Wow!!..", {"Wow"}},
      {"3.5, 4.5", {"3.5", "4"}},
      {"a,,b,", {"a", "b"}},
      {"'x', \"y\"", {"x", "y"}},
      {"Colours: a: b, c. Hope this helps! d", {"b", "c"}},
      {"", {}},
      {"  \n \t", {}},
      {"...", {}},
      {"a, b\r\nc\r\n", {"a", "b"}},
      {"one, two\nthree, four, five\nHope that helps!", {"three", "four", "five"}},
      {"\xE6\x97\xA5\xE6\x9C\xAC, \xC3\xA9t\xC3\xA9", {"\xE6\x97\xA5\xE6\x9C\xAC", "\xC3\xA9t\xC3\xA9"}},
  };
  for (const ListCase& test_case : cases) EXPECT_EQ(parse_comma_list_text(test_case.text), test_case.expected) << test_case.text;
}

// A tab after the marker does not count as the space. A bare "- " gives no item, but "- ''" gives
// an empty one, because the quotes are removed after the line was accepted.
TEST(ParseMarkdownList, TakesMarkerLinesFollowedByASpace) {
  const std::vector<ListCase> cases = {
      {"- a\n*b\n  + c\n\xE2\x80\xA2 d\n-\te", {"a", "c", "d"}},
      {"Items:\n- 'one'\n-    two  \n- \n- ''\nThanks", {"one", "two", ""}},
      {"* x\r\n* y\r\n", {"x", "y"}},
      {"-- a\n- - b", {"- b"}},
      {"", {}},
  };
  for (const ListCase& test_case : cases) {
    EXPECT_EQ(parse_markdown_list_text(test_case.text), test_case.expected) << test_case.text;
  }
}

// The numbers are neither checked nor kept: 1, 1, 0 still gives three items in text order. A dot
// needs no space after it, so "1.5 kg" reads as item "5 kg", while the hyphen in "7-g" does not
// separate.
TEST(ParseNumberedList, TakesLinesOfDigitsAndASeparator) {
  const std::vector<ListCase> cases = {
      {"1. a\n2) b\n3: c\n4 - d\n5 \xE2\x80\x93 e\n6 f\n7-g", {"a", "b", "c", "d", "e"}},
      {"2024: a year", {"a year"}},
      {"1.5 kg", {"5 kg"}},
      {"1. \"word\"\n2. \"\"", {"word", ""}},
      {"12\n3.\n4.   \n  9. last", {"last"}},
      {"1. x\r\n2. y\r\n", {"x", "y"}},
      {"Plan:\n1. search\n1. read\n0) answer\nDone.", {"search", "read", "answer"}},
      {"\xEF\xBC\x91. fullwidth digit", {}},
  };
  for (const ListCase& test_case : cases) {
    EXPECT_EQ(parse_numbered_list_text(test_case.text), test_case.expected) << test_case.text;
  }
}

// Sizes are in bytes; an edit that changes the length of a text must change its number here too.
TEST(FormatInstructions, FixedTextsHaveTheirLengths) {
  EXPECT_EQ(kBooleanFormatInstructions.size(), 70u);
  EXPECT_EQ(kCommaListFormatInstructions.size(), 171u);
  EXPECT_EQ(kMarkdownListFormatInstructions.size(), 141u);
  EXPECT_EQ(kNumberedListFormatInstructions.size(), 150u);
}

}  // namespace
}  // namespace tarnwick::parsers
