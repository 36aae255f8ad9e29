/*
 * Checks compiled regular expressions through group search from an offset, plain search from an
 * offset, iteration over successive matches and a yes/no test. Two helpers run the iteration and
 * collect either the matched text or the spans; spans tell empty matches apart by position, which
 * text cannot. Offsets count bytes of UTF-8 text, and a match's end is exclusive.
 */
#include "tarnwick/regex/regex.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::regex {
namespace {

std::vector<std::string> all_matches(const Regex& regex, std::string_view text) {
  std::vector<std::string> found;
  regex.for_each_match(text, [&](Match match) { found.emplace_back(text.substr(match.start, match.end - match.start)); });
  return found;
}

TEST(Regex, ReportsGroupsAndEmptyViewsForGroupsThatTookNoPart) {
  const Regex pattern = Regex::compile(R"re((?is)<a\b[^>]*?href="([^"]*)"[^>]*>(.*?)</a>|<(b)>)re");
  // One slot per capturing group, with the first capture in slot 0 and the whole match returned
  // apart. The leading flags group captures nothing, so the pattern has three.
  std::string_view groups[3];
  const std::string text = "x <A HREF=\"/p\">t\nu</a> <b>";
  const std::optional<Match> first = pattern.find_groups_at(text, 0, groups);
  ASSERT_TRUE(first);
  EXPECT_EQ(text.substr(first->start, first->end - first->start), "<A HREF=\"/p\">t\nu</a>");
  EXPECT_EQ(groups[0], "/p");
  EXPECT_EQ(groups[1], "t\nu");
  EXPECT_TRUE(groups[2].empty());
  // The same array is passed again, so the checks below also prove that "/p" and the link text
  // from the first call are cleared, not left behind.
  const std::optional<Match> second = pattern.find_groups_at(text, first->end, groups);
  ASSERT_TRUE(second);
  EXPECT_TRUE(groups[0].empty() && groups[1].empty());
  EXPECT_EQ(groups[2], "b");
  EXPECT_FALSE(pattern.find_groups_at(text, second->end, groups));
}

std::vector<Match> all_spans(const Regex& regex, std::string_view text) {
  std::vector<Match> found;
  regex.for_each_match(text, [&](Match match) { found.push_back(match); });
  return found;
}

TEST(Regex, PerlClassesAreUnicode) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  const std::vector<Case> cases{
      {"^\\d$", "\u0663", true},        // ARABIC-INDIC DIGIT THREE
      {"^\\d$", "\u00b2", false},       // SUPERSCRIPT TWO is No, not Nd
      {"^\\s$", "\u3000", true},        // IDEOGRAPHIC SPACE
      {"^\\s$", "\x0b", true},          // vertical tab
      {"^\\s$", "\u200b", false},       // ZERO WIDTH SPACE is not White_Space
      {"^\\w$", "\u00e9", true},
      {"^\\w$", "\u24b6", true},        // CIRCLED LATIN CAPITAL LETTER A: Other_Alphabetic
      {"^\\w$", "\u200d", true},        // ZERO WIDTH JOINER: Join_Control
      {"^\\w$", "\u0301", true},        // a combining mark
      {"^\\w$", "-", false},
      {"^\\W$", "\u00e9", false},
      {"^[^\\S\\n]$", " ", true},       // white space but not a line feed
      {"^[^\\S\\n]$", "\n", false},
      {"^[^\\S\\n]$", "a", false},
      {"^(?-u:\\d)$", "\u0663", false},
      {"^(?-u:\\s)$", "\x0b", true},
  };
  for (const Case& test_case : cases) {
    // The test is a search, not a full match, so the anchors in each pattern are what force the
    // class to cover the entire one-character text.
    EXPECT_EQ(Regex::compile(test_case.pattern).is_match(test_case.text), test_case.matches) << test_case.pattern;
  }
}

TEST(Regex, MatchesAreLeftmostFirstAndGreedy) {
  EXPECT_EQ(all_matches(Regex::compile("a|ab"), "ab"), (std::vector<std::string>{"a"}));
  EXPECT_EQ(all_matches(Regex::compile("ab|a"), "ab"), (std::vector<std::string>{"ab"}));
  // Nine digits give two greedy runs of four; the remaining "9" is below the minimum of two and
  // yields nothing.
  EXPECT_EQ(all_matches(Regex::compile("\\d{2,4}"), "123456789"), (std::vector<std::string>{"1234", "5678"}));
}

TEST(Regex, SuccessiveMatchesResumeAfterTheLastAndStepOverEmptyOnes) {
  // At 0 the "b" allows only an empty match, so the search steps to 1 and takes both letters. The
  // empty match at 3 counts although it touches the end of the one before.
  EXPECT_EQ(all_spans(Regex::compile("a*"), "baa"), (std::vector<Match>{{0, 0}, {1, 3}, {3, 3}}));
  // After an empty match the search moves one character, not one byte.
  EXPECT_EQ(all_spans(Regex::compile("x*"), "\u00e9"), (std::vector<Match>{{0, 0}, {2, 2}}));
  EXPECT_EQ(all_spans(Regex::compile("x*"), ""), (std::vector<Match>{{0, 0}}));
  EXPECT_TRUE(all_spans(Regex::compile("x"), "").empty());
}

TEST(Regex, TheWholeTextIsTheContextOfBoundariesAndAnchors) {
  const Regex regex = Regex::compile("\\bfoo|^bar");
  // The "foo" at 1 follows an "a", so it has no boundary before it even though the search starts
  // there; the next one spans 5 to 8.
  EXPECT_EQ(regex.find_at("afoo foo", 1), (Match{5, 8}));
  EXPECT_EQ(regex.find_at("xbar", 1), std::nullopt);
}

TEST(Regex, WordBoundariesSeeAsciiWordCharactersOnly) {
  // A Unicode boundary would see none between the letters; the engine's
  // ASCII boundary sees one before the e.
  EXPECT_TRUE(Regex::compile("\\bend").is_match("\u00e9end"));
  // Nor one between a non-ASCII digit and a space.
  EXPECT_FALSE(Regex::compile("\\d\\b").is_match("\u0663 "));
}

TEST(Regex, ExtendedModePatternsSpanLines) {
  // Each line needs its newline, because in this mode a # comment runs to the end of the line and
  // would swallow the rest of the pattern.
  const Regex phone = Regex::compile(
      "(?x)\n"
      "                \\b\n"
      "                (?: \\+ \\d{1,3} [\\s\\-]? )?      # optional country code\n"
      "                \\(? \\d{2,4} \\)? [\\s\\-]?        # area\n"
      "                \\d{3,4} [\\s\\-]? \\d{4}          # local\n"
      "                \\b");
  // The country code is left out: between the space and the "+" there is no word boundary, and
  // from the "1" the area part lacks its second digit. The match therefore starts at 415.
  EXPECT_EQ(all_matches(phone, "call +1 415-555-0132 now"), (std::vector<std::string>{"415-555-0132"}));
  EXPECT_EQ(phone.pattern().substr(0, 4), "(?x)");
}

TEST(Regex, CopiesShareTheCompiledPattern) {
  const Regex original = Regex::compile("a+");
  const Regex copy = original;  // NOLINT(performance-unnecessary-copy-initialization)
  // Comparing addresses shows that both objects hold the very same translated pattern, not two
  // equal ones.
  EXPECT_EQ(&copy.translated(), &original.translated());
}

}  // namespace
}  // namespace tarnwick::regex
