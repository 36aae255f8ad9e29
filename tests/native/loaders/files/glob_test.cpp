/*
 * Compiles glob patterns and checks what they match and, for malformed ones, the exact error text.
 * Matching is tested against whole path strings, and compiling alone must raise the syntax errors.
 */
#include "glob.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::loaders::files {
namespace {

TEST(GlobPattern, Matches) {
  struct Case {
    std::string pattern;
    std::string path;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"**/*", "a", true},
      {"**/*", "a/b/c", true},
      {"*.md", "docs/guide/a.md", true},
      {"*", ".hidden", true},
      {"docs/**/*.md", "docs/a.md", true},
      {"docs/**/*.md", "docs/x/y/a.md", true},
      {"docs/**/*.md", "other/docs/a.md", false},
      {"sub/**", "sub/a/b", true},
      {"**", "anything/at/all", true},
      {"?", "é", true},
      {"a?c", "a/c", true},
      {"[a-c]x", "bx", true},
      {"[!a-c]x", "bx", false},
      {"[]]", "]", true},
      {"[!]]", "a", true},
      {"A.TXT", "a.txt", false},
      {"*a*a*a*a*a*a*b", std::string(2000, 'a'), false},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(GlobPattern(test.pattern).matches(test.path), test.expected) << test.pattern << " ~ " << test.path;
  }
}

// Positions count from 0: in ab[c the bracket that is never closed stands at 2.
TEST(GlobPattern, SyntaxErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[", "Pattern syntax error near position 0: invalid range pattern"},
      {"ab[c", "Pattern syntax error near position 2: invalid range pattern"},
      {"***", "Pattern syntax error near position 2: wildcards are either regular `*` or recursive `**`"},
      {"a**", "Pattern syntax error near position 1: recursive wildcards must form a single path component"},
      {"**a", "Pattern syntax error near position 2: recursive wildcards must form a single path component"},
  };
  for (const auto& [pattern, message] : cases) {
    try {
      GlobPattern compiled(pattern);
      // Does not end the test, so the remaining patterns are still tried.
      ADD_FAILURE() << pattern << " compiled";
    } catch (const GlobError& error) {
      EXPECT_EQ(error.what(), message) << pattern;
    }
  }
}

}  // namespace
}  // namespace tarnwick::loaders::files
