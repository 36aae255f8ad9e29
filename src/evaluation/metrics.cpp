#include "tarnwick/evaluation/metrics.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "edit_distance.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/core/json.hpp"
#include "tarnwick/core/json_reader.hpp"
#include "tarnwick/regex/regex.hpp"
#include "tarnwick/text/boundaries.hpp"
#include "tarnwick/text/case_mapping.hpp"
#include "tarnwick/text/text_rules.hpp"
#include "tarnwick/text/utf8.hpp"
#include "tarnwick/vectors/cosine.hpp"

namespace tarnwick::evaluation {
namespace {

// The code points of `text` (malformed bytes read as U+FFFD, one each).
// REQUIRES: out has room for text.size() code points.
std::size_t decode_into(std::string_view text, char32_t* out) noexcept {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); ++count) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      out[count] = byte;
      ++at;
      continue;
    }
    const text::DecodedCodePoint decoded = text::decode_utf8_at(text, at);
    out[count] = decoded.code_point;
    at += decoded.length;
  }
  return count;
}

std::span<const unsigned char> bytes_of(std::string_view text) noexcept {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// The code points decode_into reads: a malformed byte counts one, where
// text::count_code_points would count it with the character before it.
std::size_t decoded_count(std::string_view text) noexcept {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); ++count) {
    at += static_cast<unsigned char>(text[at]) < 0x80 ? 1 : text::decode_utf8_at(text, at).length;
  }
  return count;
}

// The distinct words of an already lowered text.
// A word with its hash: sets of words are sorted vectors ordered by hash
// first, so that building and comparing them mostly compares integers. A
// text holds a handful of words; a hash set's node per word and a sort by
// text both cost more than the whole comparison.
struct Word {
  std::size_t hash;
  std::string_view text;
  friend bool operator<(const Word& left, const Word& right) {
    return left.hash != right.hash ? left.hash < right.hash : left.text < right.text;
  }
  friend bool operator==(const Word& left, const Word& right) {
    return left.hash == right.hash && left.text == right.text;
  }
};

// The distinct words of `text` (views into it), in Word order.
std::vector<Word> distinct_words(std::string_view text) {
  std::vector<Word> words;
  // Room for the words of a sentence in one allocation (a word takes two
  // bytes at least, with its space); longer texts grow as they need.
  constexpr std::size_t kReserved = 64;
  words.reserve(std::min(text.size() / 2 + 1, kReserved));
  const std::hash<std::string_view> hash;
  const auto add = [&](std::string_view word) { words.push_back({hash(word), word}); };
  std::size_t start = 0;
  bool in_word = false;
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    bool is_space;
    std::size_t length = 1;
    if (byte < 0x80) {
      is_space = byte == ' ' || (byte >= '\t' && byte <= '\r');  // the ASCII White_Space characters
    } else {
      const text::DecodedCodePoint decoded = text::decode_utf8_at(text, at);
      is_space = text::is_white_space(decoded.code_point);
      length = decoded.length;
    }
    if (is_space && in_word) add(text.substr(start, at - start));
    if (!is_space && !in_word) start = at;
    in_word = !is_space;
    at += length;
  }
  if (in_word) add(text.substr(start));
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  return words;
}

}  // namespace

std::uint64_t levenshtein_distance(std::string_view a, std::string_view b) {
  // An ASCII text's bytes are its code points.
  if (text::is_ascii(a) && text::is_ascii(b)) return detail::edit_distance(bytes_of(a), bytes_of(b));
  // Short texts, the common case, decode on the stack.
  constexpr std::size_t kOnStack = 256;
  if (a.size() <= kOnStack && b.size() <= kOnStack) {
    std::array<char32_t, kOnStack> first;
    std::array<char32_t, kOnStack> second;
    const std::size_t first_length = decode_into(a, first.data());
    const std::size_t second_length = decode_into(b, second.data());
    return detail::edit_distance(std::span<const char32_t>(first.data(), first_length),
                                 std::span<const char32_t>(second.data(), second_length));
  }
  std::vector<char32_t> first(a.size());
  std::vector<char32_t> second(b.size());
  first.resize(decode_into(a, first.data()));
  second.resize(decode_into(b, second.data()));
  return detail::edit_distance(std::span<const char32_t>(first), std::span<const char32_t>(second));
}

std::uint64_t levenshtein_distance(std::u32string_view a, std::u32string_view b) {
  return detail::edit_distance(std::span<const char32_t>(a), std::span<const char32_t>(b));
}

float levenshtein_ratio(std::u32string_view a, std::u32string_view b) {
  const std::size_t longer = std::max(a.size(), b.size());
  if (longer == 0) return 1.0f;
  const auto length = static_cast<float>(longer);
  return (length - static_cast<float>(levenshtein_distance(a, b))) / length;
}

float levenshtein_ratio(std::string_view a, std::string_view b) {
  const std::size_t longer = std::max(decoded_count(a), decoded_count(b));
  if (longer == 0) return 1.0f;
  const auto length = static_cast<float>(longer);
  const auto distance = static_cast<float>(levenshtein_distance(a, b));
  return (length - distance) / length;
}

float jaccard_similarity(std::string_view a, std::string_view b) {
  // White space is never lowered into anything else, nor anything into it,
  // and it ends the context of the final-sigma rule: lowering the whole text
  // lowers each word as a text of its own.
  const std::string lowered_a = text::to_lower(a);
  const std::string lowered_b = text::to_lower(b);
  const std::vector<Word> words_a = distinct_words(lowered_a);
  const std::vector<Word> words_b = distinct_words(lowered_b);
  if (words_a.empty() && words_b.empty()) return 1.0f;
  std::size_t shared = 0;
  for (auto left = words_a.begin(), right = words_b.begin(); left != words_a.end() && right != words_b.end();) {
    if (*left < *right) {
      ++left;
    } else if (*right < *left) {
      ++right;
    } else {
      ++shared;
      ++left;
      ++right;
    }
  }
  const std::size_t united = words_a.size() + words_b.size() - shared;
  return static_cast<float>(shared) / static_cast<float>(united);
}

bool regex_match(std::string_view text, std::string_view pattern) {
  std::optional<regex::Regex> compiled;
  try {
    compiled.emplace(regex::Regex::compile(pattern));
  } catch (const regex::PatternError& error) {
    throw core::Error::parse(fmt::format("invalid regex `{}`: {}", pattern, error.what()));
  }
  return compiled->is_match(text);
}

bool exact_match(std::string_view actual, std::string_view expected) noexcept {
  const std::string_view left = text::trim(actual);
  const std::string_view right = text::trim(expected);
  return left.size() == right.size() &&
         std::equal(left.begin(), left.end(), right.begin(),
                    [](char x, char y) { return text::fold_ascii(x) == text::fold_ascii(y); });
}

float embedding_cosine(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size()) {
    throw core::Error::invalid_input(fmt::format("embedding_cosine: length mismatch {} vs {}", a.size(), b.size()));
  }
  return vectors::cosine_similarity(a, b);
}

bool contains_all(std::string_view text, std::span<const std::string> needles) noexcept {
  return std::all_of(needles.begin(), needles.end(),
                     [&](const std::string& needle) { return text.find(needle) != std::string_view::npos; });
}

bool contains_any(std::string_view text, std::span<const std::string> needles) noexcept {
  return std::any_of(needles.begin(), needles.end(),
                     [&](const std::string& needle) { return text.find(needle) != std::string_view::npos; });
}

// The system's one JSON reader already holds the strict grammar: only the
// four white-space bytes, a depth limit of 128 kept without recursion,
// numbers within the double range, escapes checked for lone surrogates.
bool json_validity(std::string_view text) {
  try {
    core::JsonReader reader(text);
    reader.check_value();
    reader.finish();
    return true;
  } catch (const core::JsonError&) {
    return false;
  }
}

}  // namespace tarnwick::evaluation
