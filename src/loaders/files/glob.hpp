// The file-name patterns of the directory loader: "?" one character, "*"
// any run of characters ("/" included, so "*.md" matches "docs/a.md"), "**"
// as a whole path component any number of directories, "[...]" and "[!...]"
// a character in or not in a set of characters and ranges. Matching is
// case-sensitive, over whole relative paths, and a leading dot needs no
// literal dot. A match costs time linear in the path for each pattern
// token, whatever the pattern, so hostile patterns cannot blow up.
//
// A compiled pattern is immutable and may be matched from many threads.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::loaders::files {

// "Pattern syntax error near position {}: {}" (position in characters).
class GlobError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class GlobPattern {
 public:
  // Throws GlobError for a pattern that does not compile.
  explicit GlobPattern(std::string_view pattern);

  // REQUIRES: `path` is UTF-8.
  bool matches(std::string_view path) const;

 private:
  enum class Kind { kLiteral, kAnyChar, kAnySequence, kAnyDirectories, kClass };
  struct Range {
    char32_t first;
    char32_t last;
  };
  struct Token {
    Kind kind;
    char32_t literal = 0;
    bool is_negated = false;
    std::vector<Range> ranges = {};
  };
  std::vector<Token> tokens_;
};

}  // namespace tarnwick::loaders::files
