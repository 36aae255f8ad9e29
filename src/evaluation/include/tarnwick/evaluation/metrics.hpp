// The plain metrics of model outputs: string, pattern, JSON and vector
// checks. Pure functions of their arguments, safe on any thread at once.
//
// Texts are UTF-8; wherever characters are counted or edited a character is
// a Unicode code point (no grapheme clusters, no normalisation). White space
// is the Unicode White_Space property. Ratios and cosines are computed in
// single precision, as their callers report them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tarnwick::evaluation {

// The character edit distance (unit-cost insertions, deletions and
// substitutions) of `a` and `b`. Time about length(a) * length(b) / 64 in
// the worst case and far less for texts that differ little; memory linear.
std::uint64_t levenshtein_distance(std::string_view a, std::string_view b);
// The same over texts already decoded into code points.
std::uint64_t levenshtein_distance(std::u32string_view a, std::u32string_view b);

// (longer length - distance) / longer length in single precision; 1 for two
// empty texts.
float levenshtein_ratio(std::string_view a, std::string_view b);
float levenshtein_ratio(std::u32string_view a, std::u32string_view b);

// Word-set overlap: the texts split at White_Space runs, each word lowered
// by the full Unicode mapping of the root locale, |intersection| / |union|
// in single precision; 1 for two texts without words.
float jaccard_similarity(std::string_view a, std::string_view b);

// Whether `pattern` (the dialect of tarnwick/regex) matches anywhere in
// `text`. The pattern is compiled on every call. Throws core::Error (Parse)
// "invalid regex `{pattern}`: {why}" when it does not compile.
bool regex_match(std::string_view text, std::string_view pattern);

// Equal after trimming White_Space from both ends, the letters A to Z
// matching their lower case; every other byte exactly.
bool exact_match(std::string_view actual, std::string_view expected) noexcept;

// Whether the whole text is one JSON value (RFC 8259, strict): only space,
// tab, line feed and carriage return around it, at most 127 nested arrays
// and objects, numbers within the double range, no escaped lone surrogate.
bool json_validity(std::string_view text);

// The cosine of two vectors, accumulated in single precision in index order
// with every product rounded before it is added (no fused multiply-add); 0
// for empty vectors and for a zero vector. Throws core::Error (InvalidInput)
// "embedding_cosine: length mismatch {} vs {}" for vectors of different lengths.
float embedding_cosine(std::span<const float> a, std::span<const float> b);

// Whether every needle (contains_all; true for none) or some needle
// (contains_any; false for none) is a byte-exact substring of `text`, tested
// in order until one decides.
bool contains_all(std::string_view text, std::span<const std::string> needles) noexcept;
bool contains_any(std::string_view text, std::span<const std::string> needles) noexcept;

}  // namespace tarnwick::evaluation
