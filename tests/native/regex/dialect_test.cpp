/*
 * Checks how patterns are translated into the syntax of RE2 and how unusable ones are reported.
 * The first test compares translated text; the second expects translate_pattern itself to throw
 * and name the construct. The third goes through Regex::compile, because faults in ordinary syntax
 * surface there. Both refusal tests share expect_refused, which compares complete messages.
 */
#include "tarnwick/regex/dialect.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarnwick/regex/regex.hpp"

namespace tarnwick::regex {
namespace {

// Holds the inside of a character class without brackets, so it can be placed in a larger class or
// negated as "[^" + kSpace + "]". The first range, 9 to D, includes the vertical tab, which RE2's
// own \s leaves out.
const std::string kSpace =
    "\\x{9}-\\x{D}\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}-\\x{2029}\\x{202F}\\x{205F}\\x{3000}";

TEST(TranslatePattern, RewritesWhatRe2ReadsOtherwise) {
  struct Case {
    const char* pattern;
    std::string translated;
  };
  // Under x, spaces and comments vanish along with the flag, but only within its scope: in "(a(?x)
  // b) c" it ends at the closing parenthesis, so the space before c stays. With u off, \d and \w
  // pass through, since RE2 reads them as ASCII, while \s is still spelled out to include \x0B. A
  // negated \S inside a class becomes the ranges around 9 to D and 20. A leading ] is escaped, and
  // patterns that already mean the same in RE2 must come back unchanged.
  const std::vector<Case> cases{
      {"\\d{3}-\\D", "\\p{Nd}{3}-\\P{Nd}"},
      {"[\\s\\-]?", "[" + kSpace + "\\-]?"},
      {"\\S+", "[^" + kSpace + "]+"},
      {"(?x) a b  # comment \\d\n c", "abc"},
      {"(?x) [ a - c ]  \\  \\#", "[a-c]\\ \\#"},
      {"(?x:a b) c", "(?:ab) c"},
      {"(a(?x) b) c", "(ab) c"},
      {"(?ix)a b", "(?i)ab"},
      {"(?i-x:a b)", "(?i:a b)"},
      {"(?-u)\\d\\w\\s", "\\d\\w[\\t\\n\\x0B\\f\\r\\x20]"},
      {"(?-u:[^\\S])\\d", "(?:[^\\x00-\\x08\\x0E-\\x1F\\x21-\\x{10FFFF}])\\p{Nd}"},
      {"\\u{1F600}\\u00e9\\U0001F600\\U{41}", "\\x{1F600}\\x{00e9}\\x{0001F600}\\x{41}"},
      {"(?<year>\\d)(?P<m>x)", "(?P<year>\\p{Nd})(?P<m>x)"},
      {"[]a][^]b]", "[\\]a][^\\]b]"},
      {"[[:alpha:]\\p{Greek}]\\x{41}\\x41\\pL", "[[:alpha:]\\p{Greek}]\\x{41}\\x41\\pL"},
      {"\\bword\\B", "\\bword\\B"},
      {"caf\u00e9 #x", "caf\u00e9 #x"},
  };
  for (const Case& test_case : cases) {
    EXPECT_EQ(translate_pattern(test_case.pattern), test_case.translated) << test_case.pattern;
  }
}

struct RefusedCase {
  const char* pattern;
  const char* message;
};

// Each pattern must fail `attempt` with exactly its message.
template <typename Attempt>
void expect_refused(const std::vector<RefusedCase>& cases, Attempt&& attempt) {
  for (const RefusedCase& test_case : cases) {
    try {
      attempt(test_case.pattern);
      // Records the failure without leaving the loop, so the remaining patterns are still tried.
      ADD_FAILURE() << test_case.pattern << " was accepted";
    } catch (const PatternError& error) {
      EXPECT_STREQ(error.what(), test_case.message) << test_case.pattern;
    }
  }
}

TEST(TranslatePattern, RefusesWhatRe2CannotExpressNamingTheConstruct) {
  // Messages end with the construct, not the whole pattern. It need not be a literal excerpt:
  // "[a[bc]]" is reported as "[[". Plain \b is accepted, so only the form with a brace is refused,
  // and \W is refused here because it stands inside brackets.
  expect_refused({
      {"a(?=b)", "look-ahead assertions are not supported: (?="},
      {"a(?!b)", "look-ahead assertions are not supported: (?!"},
      {"(?<=a)b", "look-behind assertions are not supported: (?<="},
      {"(?<!a)b", "look-behind assertions are not supported: (?<!"},
      {"(a)\\1", "backreferences are not supported: \\1"},
      {"(?P<n>a)(?P=n)", "backreferences are not supported: (?P="},
      {"(?<n>a)\\k<n>", "backreferences are not supported: \\k"},
      {"(?>a+)b", "atomic groups are not supported: (?>"},
      {"(?#note)a", "comment groups are not supported: (?#"},
      {"[a-z&&[^aeiou]]", "class intersections are not supported: &&"},
      {"[a-z--b]", "class differences are not supported: --"},
      {"[a~~b]", "class symmetric differences are not supported: ~~"},
      {"[a[bc]]", "nested classes are not supported: [["},
      {"[\\W\\d]", "negated word classes inside brackets are not supported: \\W"},
      {"(?R)a$", "CRLF mode flags are not supported: (?R"},
      {"a\\Cb", "single-byte matches are not supported: \\C"},
      {"\\Qa.b\\E", "quoted literals are not supported: \\Q"},
      {"\\<word\\>", "word-start and word-end assertions are not supported: \\<"},
      {"\\b{start}x", "word-boundary kinds are not supported: \\b{"},
      {"(?)a", "empty flag groups are not supported: (?)"},
      {"(?'n'a)", "unknown group flag: (?'"}},
      [](const char* pattern) { translate_pattern(pattern); });
}

TEST(TranslatePattern, LeavesOtherFaultsToRe2sOwnMessage) {
  // What a message quotes depends on the fault: an unclosed group shows the whole pattern, a bad
  // repetition just "**".
  expect_refused({
      {"(abc", "missing ): (abc"},
      {"a)", "unexpected ): a)"},
      {"[ab", "missing ]: [ab"},
      {"a**", "bad repetition operator: **"},
      {"\\Z", "invalid escape sequence: \\Z"},
      {"\\u{zz}", "invalid escape: \\u{zz}"}},
      [](const char* pattern) { Regex::compile(pattern); });
}

}  // namespace
}  // namespace tarnwick::regex
