// The system's regular-expression dialect, and its translation into the
// syntax of RE2, the engine behind every pattern (linear time in the text
// whatever the pattern, so caller-supplied patterns are safe on any input).
//
// The dialect is RE2's syntax with these differences, each translated:
// - \d, \s, \w and their negations are Unicode classes: \d is \p{Nd}; \s is
//   White_Space; \w is Alphabetic, marks, decimal digits, connector
//   punctuation and the join controls. Under (?-u) they are ASCII.
// - (?x) extended mode: white space is ignored and # starts a comment that
//   runs to the end of the line, outside and inside brackets; an escaped
//   space or # stands for itself. Flags scope like RE2's (to the end of the
//   enclosing group, or inside (?flags:...)).
// - \u{7F}, \u007F, \U{7F}, \U0000007F escapes; (?<name>...) groups.
//
// Known difference, not translated: \b and \B see ASCII word characters
// only (RE2 has no Unicode word boundary). Next to a non-ASCII letter or
// digit a boundary is seen where a Unicode \b sees none, and none is seen
// between a non-ASCII letter or digit and a non-word character.
//
// What RE2 cannot express is refused, never changed: look-around,
// backreferences, atomic groups, set operations and nested brackets in a
// class, \W inside brackets, the CRLF flag, \C (one byte).
//
// Thread safety: pure functions.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "tarnwick/core/error.hpp"

namespace tarnwick::regex {

// A pattern that does not compile. what() names the construct, e.g.
// "look-ahead is not supported: (?=", or carries RE2's own message, e.g.
// "missing ): (abc".
class PatternError : public core::Error {
 public:
  explicit PatternError(const std::string& text) : core::Error(core::ErrorKind::kPattern, text) {}
};

// The RE2 form of `pattern`. Throws PatternError for a construct RE2 cannot
// express; whatever else is wrong with the pattern is left to RE2 to report.
std::string translate_pattern(std::string_view pattern);

}  // namespace tarnwick::regex
