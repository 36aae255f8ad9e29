// The metric functions of `tarnwick.evaluators`: thin entries over the
// native metrics. They run on the calling thread; the edit distance, whose
// cost grows with the product of the lengths, releases the interpreter lock.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "binding/code_points.hpp"
#include "evaluators/evaluators.hpp"
#include "tarnwick/evaluation/metrics.hpp"
#include "tarnwick/resilience/pii_scrubber.hpp"

namespace tarnwick::py::evaluators {
namespace {

namespace native = tarnwick::evaluation;

// Compares length and bytes with no Unicode normalisation: an accented letter written as one code
// point differs from the same letter written as base plus combining mark.
bool exact_match_strict(std::string_view actual, std::string_view expected) { return actual == expected; }

// Edit distances take their texts as code points, copied out of the str
// objects: no UTF-8 to decode.
std::uint64_t levenshtein(const CodePoints& a, const CodePoints& b) {
  // Counting code points matters: "naïve" is 6 bytes in UTF-8 but 5 code points, so its distance
  // to "naive" is 1 here and would be 2 over bytes.
  return native::levenshtein_distance(a.view(), b.view());
}

// For "flaw" and "lawn" the distance is 2 and the longer length 4, giving (4 - 2) / 4 = 0.5.
double levenshtein_ratio(const CodePoints& a, const CodePoints& b) {
  return native::levenshtein_ratio(a.view(), b.view());
}

// "the red fox" and "red fox ran" share 2 words out of 4 distinct ones, which gives 0.5.
double jaccard_similarity(std::string_view a, std::string_view b) { return native::jaccard_similarity(a, b); }

// The elements arrive as 32-bit floats, so Python's doubles are narrowed before any arithmetic.
// For [3, 4] and [4, 3] the result is 24 / (5 * 5), about 0.96.
double embedding_cosine(std::vector<float> a, std::vector<float> b) { return native::embedding_cosine(a, b); }

// The needles are owned copies, while the text is only a view that has to stay valid for the
// length of the call.
bool contains_all(std::string_view text, std::vector<std::string> needles) { return native::contains_all(text, needles); }

bool contains_any(std::string_view text, std::vector<std::string> needles) { return native::contains_any(text, needles); }

// For 4111 1111 1111 1111, doubling every second digit from the right gives 8 for the 4 and 2 for
// each of seven ones; with the eight undoubled ones the sum is 8 + 14 + 8 = 30, a multiple of 10,
// so it passes.
bool luhn_valid(std::string_view digits) { return resilience::luhn_valid_impl(digits); }

}  // namespace

// Binds the native function directly, as its signature needs no adapting. " Paris " matches
// "paris" here but not under exact_match_strict.
constexpr FunctionEntry kExactMatch = function<&native::exact_match>(
    "exact_match",
    "exact_match(actual, expected)\n--\n\n"
    "Exact match (trim + case-fold).\n\n"
    "True when the two texts are equal after removing Unicode white space\n"
    "from both ends, the ASCII letters A-Z matching their lower case. Every\n"
    "other character must match exactly: \"\xc3\x89\" does not match \"\xc3\xa9\", nor \"\xc3\x9f\" \"ss\".",
    "(actual: str, expected: str) -> bool");

// Kept apart from exact_match so that callers can ask for differences in case or outer white space
// to count.
constexpr FunctionEntry kExactMatchStrict = function<&exact_match_strict>(
    "exact_match_strict",
    "exact_match_strict(actual, expected)\n--\n\n"
    "Strict byte-equal match.\n\n"
    "True only when the two texts are identical: no trimming and no case\n"
    "folding.",
    "(actual: str, expected: str) -> bool");

// The lock can be released because CodePoints holds copies, not views into the str objects. In the
// text below, the escape \xaf ends only because "v" is no hex digit; a letter from a to f after
// such an escape would be read as part of it, and the literal would have to be split there.
constexpr FunctionEntry kLevenshtein = function<&levenshtein, kReleaseGilOverLongTexts>(
    "levenshtein",
    "levenshtein(a, b)\n--\n\n"
    "Raw Levenshtein edit distance (number of single-char edits).\n\n"
    "Insertions, deletions and substitutions of Unicode code points, each\n"
    "costing 1: levenshtein(\"flaw\", \"lawn\") == 2, levenshtein(\"na\xc3\xafve\", \"naive\") == 1.",
    "(a: str, b: str) -> int");

// Carries the same lock option as levenshtein, since the ratio needs the full edit distance first.
constexpr FunctionEntry kLevenshteinRatio = function<&levenshtein_ratio, kReleaseGilOverLongTexts>(
    "levenshtein_ratio",
    "levenshtein_ratio(a, b)\n--\n\n"
    "Levenshtein ratio in `[0.0, 1.0]`.\n\n"
    "(longer length - distance) / longer length, lengths in code points,\n"
    "computed in single precision; 1.0 for two empty texts, 0.0 when only\n"
    "one is empty.",
    "(a: str, b: str) -> float");

// Texts without words are defined as 1.0 because the quotient would otherwise be 0 / 0.
constexpr FunctionEntry kJaccardSimilarity = function<&jaccard_similarity>(
    "jaccard_similarity",
    "jaccard_similarity(a, b)\n--\n\n"
    "Jaccard token-set similarity in `[0.0, 1.0]`.\n\n"
    "Each text is split at Unicode white space and its words lower-cased\n"
    "(full Unicode mapping); the result is |shared words| / |all words|, in\n"
    "single precision. Word order and repeats do not matter; punctuation\n"
    "stays part of its word. 1.0 when neither text has a word.",
    "(a: str, b: str) -> float");

// kValueErrors matters here: raise_current_exception turns a core error into RuntimeError, whereas
// a bad pattern is promised as ValueError. The search is unanchored, so "b+" matches "abc" while
// "^b+$" does not.
constexpr FunctionEntry kRegexMatch = function<&native::regex_match, kValueErrors>(
    "regex_match",
    "regex_match(text, pattern)\n--\n\n"
    "Returns True if the regex pattern matches anywhere in `text`.\n\n"
    "The pattern may anchor itself with ^ and $ (the ends of the text) and\n"
    "set flags inline ((?i), (?m), (?s), (?x)); look-around and\n"
    "back-references are not supported, and matching time is linear in the\n"
    "text. Raises ValueError when the pattern does not compile.",
    "(text: str, pattern: str) -> bool");

// Needs no error option, since malformed text is an answer, False, and not a failure.
constexpr FunctionEntry kJsonValidity = function<&native::json_validity>(
    "json_validity",
    "json_validity(text)\n--\n\n"
    "True if `text` parses as valid JSON.\n\n"
    "The whole text must be one value under the strict grammar (no comments,\n"
    "trailing commas, NaN or numbers beyond the double range), with only\n"
    "spaces, tabs and line breaks around it and at most 127 nested arrays\n"
    "and objects.",
    "(text: str) -> bool");

// A length mismatch is the caller's mistake and raises ValueError through kValueErrors. A zero
// vector has no direction and would mean dividing by a zero norm, hence the fixed 0.0.
constexpr FunctionEntry kEmbeddingCosine = function<&embedding_cosine, kValueErrors>(
    "embedding_cosine",
    "embedding_cosine(a, b)\n--\n\n"
    "Cosine similarity of two equal-length embedding vectors.\n\n"
    "Computed in single precision, in index order. Returns 0.0 for empty\n"
    "vectors and when either vector is all zeros; raises ValueError when the\n"
    "lengths differ.",
    "(a: Sequence[float], b: Sequence[float]) -> float");

// An empty list is True because no needle is missing; contains_any gives False for the same list
// because none is found.
constexpr FunctionEntry kContainsAll = function<&contains_all>(
    "contains_all",
    "contains_all(text, needles)\n--\n\n"
    "True if every substring in `needles` appears in `text`.\n\n"
    "Case-sensitive; True for an empty list of needles.",
    "(text: str, needles: Sequence[str]) -> bool");

constexpr FunctionEntry kContainsAny = function<&contains_any>(
    "contains_any",
    "contains_any(text, needles)\n--\n\n"
    "True if at least one substring in `needles` appears in `text`.\n\n"
    "Case-sensitive; False for an empty list of needles.",
    "(text: str, needles: Sequence[str]) -> bool");

// The digit count is checked as well as the sum: "0000" sums to 0, a multiple of 10, yet is False
// because only 4 digits remain.
constexpr FunctionEntry kLuhnValid = function<&luhn_valid>(
    "luhn_valid",
    "luhn_valid(digits)\n--\n\n"
    "Standalone Luhn check of a card number.\n\n"
    "Spaces, dashes and any other non-digit characters are skipped; 13 to 19\n"
    "digits must remain. This is the standard credit-card validity filter:\n"
    "luhn_valid(\"4111 1111 1111 1111\") is True.",
    "(digits: str) -> bool");

}  // namespace tarnwick::py::evaluators
