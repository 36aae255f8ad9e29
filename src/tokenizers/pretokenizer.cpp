#include "pretokenizer.hpp"

#include <cstdint>

namespace tarnwick::tokenizers {
namespace {

using table_format::kLetter;
using table_format::kLowerLike;
using table_format::kNumber;
using table_format::kUpperLike;
using table_format::kWhiteSpace;

constexpr std::size_t kNoMatch = static_cast<std::size_t>(-1);

bool is_letter(const CodeUnit& unit) { return (unit.classes & kLetter) != 0; }
bool is_number(const CodeUnit& unit) { return (unit.classes & kNumber) != 0; }
bool is_space(const CodeUnit& unit) { return (unit.classes & kWhiteSpace) != 0; }
bool is_newline(const CodeUnit& unit) { return unit.value == '\r' || unit.value == '\n'; }
// [^\s\p{L}\p{N}]: punctuation, symbols, marks, controls that are not white space.
bool is_other(const CodeUnit& unit) { return (unit.classes & (kLetter | kNumber | kWhiteSpace)) == 0; }
// [^\r\n\p{L}\p{N}]: the optional single character in front of a word.
bool is_word_prefix(const CodeUnit& unit) { return (unit.classes & (kLetter | kNumber)) == 0 && !is_newline(unit); }

// Advances over the code points that satisfy `accepts`; returns where it stopped.
template <typename Predicate>
std::size_t run_end(const Utf8Scanner& text, std::size_t position, Predicate accepts) {
  while (position < text.size()) {
    CodeUnit unit = text.at(position);
    if (!accepts(unit)) break;
    position += unit.length;
  }
  return position;
}

// Lower-cases the ASCII letters, and with `ignore_case` folds as a
// case-insensitive match does for the letters of the contractions: the long s
// (U+017F) folds to s.
std::uint32_t fold(std::uint32_t value, bool ignore_case) {
  if (!ignore_case) return value;
  if (value >= 'A' && value <= 'Z') return value + ('a' - 'A');
  if (value == 0x17f) return 's';
  return value;
}

// The contractions 's 't 're 've 'm 'll 'd after an apostrophe at
// `position - 1`: returns the length of the letters matched, 0 for none.
std::size_t contraction_length(const Utf8Scanner& text, std::size_t position, bool ignore_case) {
  if (position >= text.size()) return 0;
  CodeUnit first = text.at(position);
  switch (fold(first.value, ignore_case)) {
    case 's':
    case 't':
    case 'm':
    case 'd':
      return first.length;
    case 'r':
    case 'v':
    case 'l': {
      std::uint32_t expected = fold(first.value, ignore_case) == 'l' ? 'l' : 'e';
      std::size_t next = position + first.length;
      if (next >= text.size()) return 0;
      CodeUnit second = text.at(next);
      return fold(second.value, ignore_case) == expected ? first.length + second.length : 0;
    }
    default:
      return 0;
  }
}

// An apostrophe and a contraction at `start`: returns their end, or kNoMatch.
std::size_t contraction_end(const Utf8Scanner& text, std::size_t start, bool ignore_case) {
  if (start >= text.size() || text.byte(start) != '\'') return kNoMatch;
  std::size_t letters = contraction_length(text, start + 1, ignore_case);
  return letters != 0 ? start + 1 + letters : kNoMatch;
}

// An optional case-insensitive contraction at `position`.
std::size_t with_contraction(const Utf8Scanner& text, std::size_t position) {
  std::size_t end = contraction_end(text, position, true);
  return end != kNoMatch ? end : position;
}

// White space at `start` (a white-space code point):
//   \s*[\r\n]+  (only with `newline_rule`): up to the last CR or LF of the run;
//   \s+(?!\S):  the whole run at the end of the text, else all but its last
//               code point, which then leads the next piece;
//   \s+:        a single white-space code point before other text.
std::size_t whitespace_end(const Utf8Scanner& text, std::size_t start, bool newline_rule) {
  std::size_t position = start;
  std::size_t last_start = start;
  std::size_t after_newline = kNoMatch;
  std::size_t count = 0;
  while (position < text.size()) {
    CodeUnit unit = text.at(position);
    if (!is_space(unit)) break;
    last_start = position;
    position += unit.length;
    if (is_newline(unit)) after_newline = position;
    ++count;
  }
  if (newline_rule && after_newline != kNoMatch) return after_newline;
  if (position == text.size() || count < 2) return position;
  return last_start;
}

// 's|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+
std::size_t gpt2_piece_end(const Utf8Scanner& text, std::size_t start) {
  std::size_t contraction = contraction_end(text, start, false);
  if (contraction != kNoMatch) return contraction;
  CodeUnit first = text.at(start);
  std::size_t run_start = start;
  if (first.value == ' ' && start + 1 < text.size()) {
    CodeUnit next = text.at(start + 1);
    if (!is_space(next)) {
      run_start = start + 1;
      first = next;
    }
  }
  if (is_letter(first)) return run_end(text, run_start, is_letter);
  if (is_number(first)) return run_end(text, run_start, is_number);
  if (is_other(first)) return run_end(text, run_start, is_other);
  return whitespace_end(text, start, false);
}

// The punctuation alternative of cl100k and o200k: ` ?[^\s\p{L}\p{N}]+` then
// a run of CR and LF (and, for o200k, solidus).
std::size_t punctuation_end(const Utf8Scanner& text, std::size_t start, bool slash_trails) {
  CodeUnit first = text.at(start);
  std::size_t run_start = start;
  if (first.value == ' ' && start + 1 < text.size()) {
    CodeUnit next = text.at(start + 1);
    if (is_other(next)) run_start = start + 1;
  }
  if (run_start == start && !is_other(first)) return kNoMatch;
  std::size_t position = run_end(text, run_start, is_other);
  while (position < text.size()) {
    std::uint8_t byte = text.byte(position);
    if (byte != '\r' && byte != '\n' && !(slash_trails && byte == '/')) break;
    ++position;
  }
  return position;
}

// \p{N}{1,3}
std::size_t digits_end(const Utf8Scanner& text, std::size_t start) {
  std::size_t position = start;
  for (int digit = 0; digit < 3 && position < text.size(); ++digit) {
    CodeUnit unit = text.at(position);
    if (!is_number(unit)) break;
    position += unit.length;
  }
  return position;
}

// (?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}|
//  ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+
std::size_t cl100k_piece_end(const Utf8Scanner& text, std::size_t start) {
  std::size_t contraction = contraction_end(text, start, true);
  if (contraction != kNoMatch) return contraction;
  CodeUnit first = text.at(start);
  if (is_letter(first)) return run_end(text, start, is_letter);
  if (is_word_prefix(first) && start + first.length < text.size() && is_letter(text.at(start + first.length))) {
    return run_end(text, start + first.length, is_letter);
  }
  if (is_number(first)) return digits_end(text, start);
  std::size_t end = punctuation_end(text, start, false);
  if (end != kNoMatch) return end;
  return whitespace_end(text, start, true);
}

bool is_upper_like(const CodeUnit& unit) { return (unit.classes & kUpperLike) != 0; }
bool is_lower_like(const CodeUnit& unit) { return (unit.classes & kLowerLike) != 0; }

// [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+ then an optional
// contraction, at `start`. The leading run is greedy and gives back code
// points until the trailing set matches, so the word ends either after the
// lower-like run that follows the leading run or, failing that, right after
// the last lower-like code point inside the leading run (Lm, Lo and marks
// belong to both sets).
std::size_t o200k_lower_word_end(const Utf8Scanner& text, std::size_t start) {
  std::size_t position = start;
  std::size_t last_lower_end = kNoMatch;
  while (position < text.size()) {
    CodeUnit unit = text.at(position);
    if (!is_upper_like(unit)) break;
    position += unit.length;
    if (is_lower_like(unit)) last_lower_end = position;
  }
  std::size_t word_end;
  if (position < text.size() && is_lower_like(text.at(position))) {
    word_end = run_end(text, position, is_lower_like);
  } else if (last_lower_end != kNoMatch) {
    word_end = last_lower_end;
  } else {
    return kNoMatch;
  }
  return with_contraction(text, word_end);
}

// [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]* then an optional
// contraction, at `start`.
std::size_t o200k_upper_word_end(const Utf8Scanner& text, std::size_t start) {
  std::size_t position = run_end(text, start, is_upper_like);
  if (position == start) return kNoMatch;
  return with_contraction(text, run_end(text, position, is_lower_like));
}

// [^\r\n\p{L}\p{N}]?{upper}*{lower}+{contraction}?|
// [^\r\n\p{L}\p{N}]?{upper}+{lower}*{contraction}?|
// \p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+
std::size_t o200k_piece_end(const Utf8Scanner& text, std::size_t start) {
  CodeUnit first = text.at(start);
  std::size_t after_prefix = is_word_prefix(first) ? start + first.length : kNoMatch;
  if (after_prefix < text.size()) {
    std::size_t end = o200k_lower_word_end(text, after_prefix);
    if (end != kNoMatch) return end;
  }
  std::size_t end = o200k_lower_word_end(text, start);
  if (end != kNoMatch) return end;
  if (after_prefix < text.size()) {
    end = o200k_upper_word_end(text, after_prefix);
    if (end != kNoMatch) return end;
  }
  end = o200k_upper_word_end(text, start);
  if (end != kNoMatch) return end;
  if (is_number(first)) return digits_end(text, start);
  end = punctuation_end(text, start, true);
  if (end != kNoMatch) return end;
  return whitespace_end(text, start, true);
}

}  // namespace

std::size_t piece_end(table_format::SplitRule rule, const Utf8Scanner& text, std::size_t start) {
  switch (rule) {
    case table_format::SplitRule::kGpt2:
      return gpt2_piece_end(text, start);
    case table_format::SplitRule::kCl100k:
      return cl100k_piece_end(text, start);
    case table_format::SplitRule::kO200k:
      return o200k_piece_end(text, start);
  }
  return text.size();
}

// A run of letters, or of numbers where a rule takes numbers whole, ends at
// the first code point not of its kind, from wherever in the run it starts;
// an apostrophe first could begin a contraction instead. In o200k's words the
// leading set comes before the trailing one, and a suffix starts a word of
// the same shape that ends in the same place, as long as no letter after the
// first belongs to both sets (which would let the leading run give back).
bool suffixes_end_together(table_format::SplitRule rule, const Utf8Scanner& text) {
  if (text.byte(0) == '\'') return false;
  const std::size_t rest = text.at(0).length;
  auto all_after_first = [&](auto accepts) { return run_end(text, rest, accepts) == text.size(); };
  switch (rule) {
    case table_format::SplitRule::kGpt2:
      return all_after_first(is_letter) || all_after_first(is_number);
    case table_format::SplitRule::kCl100k:
      return all_after_first(is_letter);
    case table_format::SplitRule::kO200k:
      return all_after_first([](const CodeUnit& unit) { return is_upper_like(unit) != is_lower_like(unit); });
  }
  return false;
}

}  // namespace tarnwick::tokenizers
