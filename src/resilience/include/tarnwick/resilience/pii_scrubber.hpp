// PII scrubber: finds personal and secret data in a text (e-mail addresses,
// phone numbers, US social security numbers, payment card numbers, AWS key
// identifiers, JSON Web Tokens, IP addresses) and replaces each finding with
// its kind in angle brackets ("<EMAIL>"), reporting every replacement.
//
// Patterns are tried in table order; an earlier pattern's match wins over
// any later match it overlaps, wherever they lie in the text. A match of
// kind "CREDIT_CARD" counts only when its ASCII digits pass the Luhn test
// (unless validate_luhn is off); one that fails stays free for later
// patterns. Patterns use the dialect of tarnwick/regex (Unicode \d \s \w)
// and run in time linear in the text, caller-supplied ones too. The word
// boundaries that begin and end a pattern written as \b...\b (every built-in
// one) are Unicode ones, so that a number in full-width digits or next to a
// letter of another script is found as its ASCII form would be; any other \b
// is RE2's ASCII one.
//
// A scrub looks at the calling thread's cancel token between two searches
// (runtime::cancellation_point), so Ctrl-C stops a scrub of a long text;
// RE2 cannot be stopped inside a search, and one search over text without
// a match runs at a few hundred MB/s.
//
// Thread safety: a scrubber is set up before it is shared and then only read;
// scrub() may run on many threads at once. Copies share compiled patterns.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnwick/regex/regex.hpp"

namespace tarnwick::resilience {

// A pattern written as \b...\b, taken apart for texts that are not all
// ASCII (where RE2's \b is not the Unicode one): the part between the two
// boundaries, and the same anchored to the end of the text it is given. Its
// matches are checked for Unicode word boundaries at both ends.
struct WordBoundedPattern {
  regex::Regex inner;
  regex::Regex inner_to_end;
};

struct PiiPattern {
  std::string kind;  // the label: "<" + kind + ">" replaces a match
  regex::Regex regex;
  std::shared_ptr<const WordBoundedPattern> word_bounded;  // null unless written as \b...\b
};

struct PiiReplacement {
  std::string kind;
  std::string original;  // the matched text
  std::string redacted;  // "<" + kind + ">"
  std::size_t start;     // byte offset of the match in the input

  friend bool operator==(const PiiReplacement&, const PiiReplacement&) = default;
};

struct PiiScrubResult {
  std::string text;
  std::vector<PiiReplacement> replacements;  // ordered by start
};

// The built-in table, compiled once per process on first use (safe against
// concurrent first calls): AWS_ACCESS_KEY, JWT, EMAIL, SSN, CREDIT_CARD,
// PHONE, IPV4, IPV6, in that order of precedence.
const std::vector<PiiPattern>& default_pii_patterns();

// The Luhn test over the ASCII digits of `text` (anything else ignored):
// false for fewer than 13 or more than 19 digits.
bool luhn_valid_impl(std::string_view text) noexcept;

class PiiScrubber {
 public:
  // No patterns; validate_luhn on.
  PiiScrubber() = default;
  // The built-in table, validate_luhn on. (`default` is a keyword.)
  static PiiScrubber with_defaults();

  // Appends a pattern after the existing ones.
  void add_pattern(std::string kind, regex::Regex regex);
  // The same from the pattern's text. Throws regex::PatternError when it
  // does not compile; the scrubber is then unchanged.
  void add_pattern(std::string kind, std::string_view pattern);
  void clear_patterns() noexcept { patterns_.clear(); }
  void set_validate_luhn(bool validate_luhn) noexcept { validate_luhn_ = validate_luhn; }

  const std::vector<PiiPattern>& patterns() const noexcept { return patterns_; }
  bool validate_luhn() const noexcept { return validate_luhn_; }

  // The text with every accepted match replaced, and the replacements.
  // Never fails.
  PiiScrubResult scrub(std::string_view text) const;

 private:
  std::vector<PiiPattern> patterns_;
  bool validate_luhn_ = true;
};

// The scrubber as a caller configures it: the built-in patterns (none when
// `only_custom`) followed by `extra_patterns`, each a (kind, pattern) pair
// compiled in order, with the Luhn test of CREDIT_CARD matches on or off.
// Kinds are used as given. Throws regex::PatternError "invalid regex
// `{pattern}`: {why}" for the first pattern that does not compile; nothing
// is built then.
PiiScrubber configured_pii_scrubber(std::span<const std::pair<std::string, std::string>> extra_patterns,
                                    bool only_custom, bool validate_luhn);

}  // namespace tarnwick::resilience
