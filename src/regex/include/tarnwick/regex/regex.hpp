// A compiled pattern of the system's dialect (dialect.hpp), matched by RE2:
// leftmost-first (alternatives in order, greedy quantifiers), in time linear
// in the text. Texts are UTF-8; offsets are in bytes.
//
//   regex::Regex email = regex::Regex::compile(R"(\b\w+@\w+\.com\b)");
//   email.for_each_match(text, [&](regex::Match match) { ... });
//
// Copies share the compiled program. Thread safety: a Regex may be used by
// many threads at once; matching keeps its scratch state per call.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tarnwick/regex/dialect.hpp"

namespace re2 {
class RE2;
}

namespace tarnwick::regex {

// Where a match lies: text[start, end).
struct Match {
  std::size_t start = 0;
  std::size_t end = 0;

  friend bool operator==(const Match&, const Match&) = default;
};

class Regex {
 public:
  // Throws PatternError: a construct refused by the translation, or RE2's
  // message for a pattern it does not accept.
  static Regex compile(std::string_view pattern);

  // The pattern as given, and as RE2 reads it.
  const std::string& pattern() const noexcept;
  const std::string& translated() const noexcept;

  // The leftmost-first match that starts at or after `from`; the whole text
  // is the context of anchors and boundaries. nullopt when there is none.
  // REQUIRES: from <= text.size().
  std::optional<Match> find_at(std::string_view text, std::size_t from) const;

  bool is_match(std::string_view text) const { return find_at(text, 0).has_value(); }

  // As find_at, and fills `groups` with the texts of groups 1 to
  // groups.size() (views into `text`); a group that took no part in the
  // match is the empty view. REQUIRES: the pattern has that many groups.
  std::optional<Match> find_groups_at(std::string_view text, std::size_t from,
                                      std::span<std::string_view> groups) const;
  // As find_groups_at, for a match that starts exactly at `at` only.
  std::optional<Match> match_groups_at(std::string_view text, std::size_t at,
                                       std::span<std::string_view> groups) const;

  // Calls `on_match(Match)` for each successive match, left to right: each
  // search resumes at the end of the previous match, one character further
  // on after an empty match; matches never overlap.
  template <typename OnMatch>
  void for_each_match(std::string_view text, OnMatch&& on_match) const {
    std::size_t from = 0;
    while (from <= text.size()) {
      const std::optional<Match> match = find_at(text, from);
      if (!match) return;
      on_match(*match);
      from = match->end > match->start ? match->end : after_character(text, match->end);
    }
  }

 private:
  struct Compiled;
  explicit Regex(std::shared_ptr<const Compiled> compiled) : compiled_(std::move(compiled)) {}
  // The offset after the character at `at`; past the end when at is the end.
  static std::size_t after_character(std::string_view text, std::size_t at) noexcept;

  std::optional<Match> search(std::string_view text, std::size_t from, bool is_anchored,
                              std::span<std::string_view> groups) const;

  std::shared_ptr<const Compiled> compiled_;
};

}  // namespace tarnwick::regex
