/*
 * Compiles a translated pattern into an RE2 program and runs searches on it. `compile` translates
 * first, so a refused construct throws before RE2 sees the pattern. The searches hand RE2 the
 * whole text with a start offset and turn the pieces it returns back into byte offsets by pointer
 * distance.
 */
#include "tarnwick/regex/regex.hpp"

#include <re2/re2.h>

#include <vector>

#include "tarnwick/text/utf8.hpp"

namespace tarnwick::regex {
namespace {

// Room for the Unicode classes under counted repetition ((?:\d[ -]?){12,18}
// is eighteen copies of \p{Nd}); the default would refuse such patterns.
constexpr int64_t kMaxProgramMemory = int64_t{64} << 20;

RE2::Options engine_options() {
  RE2::Options options;
  // Failures reach the caller through `error()` in `compile`, so they are not logged as well.
  options.set_log_errors(false);
  options.set_max_mem(kMaxProgramMemory);
  return options;
}

}  // namespace

struct Regex::Compiled {
  Compiled(std::string_view given, std::string engine_form)
      : pattern(given), translated(std::move(engine_form)), engine(translated, engine_options()) {}

  // Members are initialised in this order, and `engine` is built from `translated`, which must
  // therefore stay above it.
  std::string pattern;
  std::string translated;
  RE2 engine;
};

Regex Regex::compile(std::string_view pattern) {
  auto compiled = std::make_shared<const Compiled>(pattern, translate_pattern(pattern));
  if (!compiled->engine.ok()) throw PatternError(compiled->engine.error());
  return Regex(std::move(compiled));
}

const std::string& Regex::pattern() const noexcept { return compiled_->pattern; }
const std::string& Regex::translated() const noexcept { return compiled_->translated; }

std::optional<Match> Regex::find_at(std::string_view text, std::size_t from) const {
  // Passing the whole text rather than a suffix keeps what precedes `from` visible: \bb finds
  // nothing in "ab" from offset 1.
  const re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece found;
  if (!compiled_->engine.Match(whole, from, text.size(), RE2::UNANCHORED, &found, 1)) return std::nullopt;
  const auto start = static_cast<std::size_t>(found.data() - whole.data());
  return Match{start, start + found.size()};
}

std::optional<Match> Regex::find_groups_at(std::string_view text, std::size_t from,
                                           std::span<std::string_view> groups) const {
  return search(text, from, false, groups);
}

std::optional<Match> Regex::match_groups_at(std::string_view text, std::size_t at,
                                            std::span<std::string_view> groups) const {
  return search(text, at, true, groups);
}

std::optional<Match> Regex::search(std::string_view text, std::size_t from, bool is_anchored,
                                   std::span<std::string_view> groups) const {
  const re2::StringPiece whole(text.data(), text.size());
  constexpr std::size_t kInlineGroups = 4;
  re2::StringPiece inline_pieces[kInlineGroups + 1];
  std::vector<re2::StringPiece> more_pieces;
  re2::StringPiece* pieces = inline_pieces;
  // Up to four groups, plus the whole match in piece 0, fit on the stack; five groups need six
  // pieces and an allocation.
  if (groups.size() > kInlineGroups) {
    more_pieces.resize(groups.size() + 1);
    pieces = more_pieces.data();
  }
  const int count = static_cast<int>(groups.size() + 1);
  // ANCHOR_START ties the match to `from`, not to the start of the text. On failure `groups` is
  // left untouched.
  if (!compiled_->engine.Match(whole, from, text.size(), is_anchored ? RE2::ANCHOR_START : RE2::UNANCHORED, pieces,
                               count)) {
    return std::nullopt;
  }
  for (std::size_t group = 0; group < groups.size(); ++group) {
    const re2::StringPiece& piece = pieces[group + 1];
    // A group that matched the empty string keeps its pointer into the text; only one that took no
    // part gets a null view.
    groups[group] = piece.data() == nullptr ? std::string_view() : std::string_view(piece.data(), piece.size());
  }
  const auto start = static_cast<std::size_t>(pieces[0].data() - whole.data());
  return Match{start, start + pieces[0].size()};
}

std::size_t Regex::after_character(std::string_view text, std::size_t at) noexcept {
  // One past the end stops the loop in `for_each_match`, which would otherwise find the same empty
  // match again. For x* on a single two-byte character it searches from 0, then 2, and stops at 3.
  if (at >= text.size()) return text.size() + 1;
  return at + text::decode_utf8_at(text, at).length;
}

}  // namespace tarnwick::regex
