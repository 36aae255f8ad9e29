#include "common_subsequence.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "tarnwick/runtime/cancel.hpp"

namespace tarnwick::evaluation::detail {
namespace {

constexpr std::size_t kWordBits = 64;

// Word operations between two looks at the cancel token: a few hundred
// microseconds of work.
constexpr std::size_t kWordsPerCheck = std::size_t{1} << 20;

// Where a name occurs in the expected trajectory: for each word of 64
// expected steps that holds it, the word's index and its bits. Kept sparse,
// so that thousands of distinct names cost memory in proportion to the
// steps, not to names times words.
struct Occurrence {
  std::size_t word;
  std::uint64_t bits;
};

class SparseMatches {
 public:
  explicit SparseMatches(std::span<const std::string_view> expected) {
    index_.reserve(expected.size());
    for (std::size_t position = 0; position < expected.size(); ++position) {
      const auto [entry, is_new] = index_.try_emplace(expected[position], occurrences_.size());
      if (is_new) occurrences_.emplace_back();
      std::vector<Occurrence>& where = occurrences_[entry->second];
      const std::size_t word = position / kWordBits;
      const std::uint64_t bit = std::uint64_t{1} << (position % kWordBits);
      if (!where.empty() && where.back().word == word) {
        where.back().bits |= bit;
      } else {
        where.push_back({word, bit});
      }
    }
  }

  // The occurrences of `name`, or nullptr when it never occurs (a step that
  // matches nothing leaves the column as it is).
  std::size_t names() const { return occurrences_.size(); }

  const std::vector<Occurrence>* of(std::string_view name) const {
    const auto found = index_.find(name);
    return found == index_.end() ? nullptr : &occurrences_[found->second];
  }

 private:
  std::unordered_map<std::string_view, std::size_t> index_;
  std::vector<std::vector<Occurrence>> occurrences_;
};

// One word of a column: V' = (V + (V & M)) | (V & ~M), the addition
// carried into the next word.
inline std::uint64_t advance_word(std::uint64_t value, std::uint64_t match, std::uint64_t& carry) {
  std::uint64_t sum = 0;
  const bool first = __builtin_add_overflow(value, value & match, &sum);
  const bool second = __builtin_add_overflow(sum, carry, &sum);
  carry = static_cast<std::uint64_t>(first || second);
  return sum | (value & ~match);
}

// The same matches as one row of words per name: no search in the column's
// loop, for the usual trajectory of a few dozen tools. Used while the table
// stays small.
class DenseMatches {
 public:
  static constexpr std::size_t kMaxWords = std::size_t{1} << 21;  // 16 MiB

  DenseMatches(std::span<const std::string_view> expected, std::size_t names, std::size_t words)
      : words_(words), rows_(names * words, 0) {
    index_.reserve(names);
    for (std::size_t position = 0; position < expected.size(); ++position) {
      const auto entry = index_.try_emplace(expected[position], index_.size()).first;
      rows_[entry->second * words_ + position / kWordBits] |= std::uint64_t{1} << (position % kWordBits);
    }
  }

  const std::uint64_t* of(std::string_view name) const {
    const auto found = index_.find(name);
    return found == index_.end() ? nullptr : rows_.data() + found->second * words_;
  }

 private:
  std::size_t words_;
  std::unordered_map<std::string_view, std::size_t> index_;
  std::vector<std::uint64_t> rows_;
};

void advance(std::vector<std::uint64_t>& column, const std::uint64_t* matches) {
  std::uint64_t carry = 0;
  for (std::size_t word = 0; word < column.size(); ++word) column[word] = advance_word(column[word], matches[word], carry);
}

// A column against sparse matches: a word without matches adds only the carry.
void advance(std::vector<std::uint64_t>& column, const std::vector<Occurrence>* occurrences) {
  const std::vector<Occurrence>& matches = *occurrences;
  std::uint64_t carry = 0;
  auto next = matches.begin();
  for (std::size_t word = 0; word < column.size(); ++word) {
    const std::uint64_t value = column[word];
    std::uint64_t match = 0;
    if (next != matches.end() && next->word == word) match = (next++)->bits;
    if (match == 0 && carry == 0) continue;
    column[word] = advance_word(value, match, carry);
  }
}

template <class Matches>
std::size_t run_columns(std::span<const std::string_view> actual, std::size_t expected_length, const Matches& matches) {
  const std::size_t words = (expected_length + kWordBits - 1) / kWordBits;
  // A zero bit marks an expected step matched so far; the bits above the
  // last step never reach the count.
  std::vector<std::uint64_t> column(words, ~std::uint64_t{0});
  const std::size_t steps_per_check = std::max<std::size_t>(1, kWordsPerCheck / words);
  for (std::size_t step = 0; step < actual.size(); ++step) {
    if (const auto found = matches.of(actual[step])) advance(column, found);
    if ((step + 1) % steps_per_check == 0) runtime::cancellation_point();
  }
  std::size_t matched = 0;
  for (std::size_t word = 0; word < words; ++word) {
    const std::size_t rows = std::min(kWordBits, expected_length - word * kWordBits);
    const std::uint64_t valid = rows == kWordBits ? ~std::uint64_t{0} : (std::uint64_t{1} << rows) - 1;
    matched += static_cast<std::size_t>(std::popcount(~column[word] & valid));
  }
  return matched;
}

}  // namespace

std::size_t common_subsequence_length(std::span<const std::string_view> actual,
                                      std::span<const std::string_view> expected) {
  if (actual.empty() || expected.empty()) return 0;
  const std::size_t words = (expected.size() + kWordBits - 1) / kWordBits;
  const SparseMatches sparse(expected);
  if (sparse.names() * words <= DenseMatches::kMaxWords) {
    return run_columns(actual, expected.size(), DenseMatches(expected, sparse.names(), words));
  }
  return run_columns(actual, expected.size(), sparse);
}

std::size_t common_subsequence_length_by_table(std::span<const std::string_view> actual,
                                               std::span<const std::string_view> expected) {
  std::vector<std::size_t> previous(expected.size() + 1, 0);
  std::vector<std::size_t> current(expected.size() + 1, 0);
  for (const std::string_view name : actual) {
    for (std::size_t j = 1; j <= expected.size(); ++j) {
      current[j] = name == expected[j - 1] ? previous[j - 1] + 1 : std::max(previous[j], current[j - 1]);
    }
    std::swap(previous, current);
  }
  return previous[expected.size()];
}

}  // namespace tarnwick::evaluation::detail
