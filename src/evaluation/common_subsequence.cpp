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

class ExpectedMatches {
 public:
  explicit ExpectedMatches(std::span<const std::string_view> expected) {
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
  const std::vector<Occurrence>* of(std::string_view name) const {
    const auto found = index_.find(name);
    return found == index_.end() ? nullptr : &occurrences_[found->second];
  }

 private:
  std::unordered_map<std::string_view, std::size_t> index_;
  std::vector<std::vector<Occurrence>> occurrences_;
};

// One column: V' = (V + (V & M)) | (V & ~M), the addition carried across the
// words. A word without matches adds only the carry.
void advance(std::vector<std::uint64_t>& column, const std::vector<Occurrence>& matches) {
  std::uint64_t carry = 0;
  auto next = matches.begin();
  for (std::size_t word = 0; word < column.size(); ++word) {
    const std::uint64_t value = column[word];
    std::uint64_t match = 0;
    if (next != matches.end() && next->word == word) match = (next++)->bits;
    if (match == 0 && carry == 0) continue;
    const std::uint64_t kept = value & match;
    const std::uint64_t partial = value + kept;
    const std::uint64_t sum = partial + carry;
    carry = static_cast<std::uint64_t>(partial < kept) | static_cast<std::uint64_t>(sum < partial);
    column[word] = sum | (value & ~match);
  }
}

}  // namespace

std::size_t common_subsequence_length(std::span<const std::string_view> actual,
                                      std::span<const std::string_view> expected) {
  if (actual.empty() || expected.empty()) return 0;
  const ExpectedMatches matches(expected);
  const std::size_t words = (expected.size() + kWordBits - 1) / kWordBits;
  // A zero bit marks an expected step matched so far; the bits above the
  // last step never reach the count.
  std::vector<std::uint64_t> column(words, ~std::uint64_t{0});
  const std::size_t steps_per_check = std::max<std::size_t>(1, kWordsPerCheck / words);
  for (std::size_t step = 0; step < actual.size(); ++step) {
    if (const std::vector<Occurrence>* found = matches.of(actual[step])) advance(column, *found);
    if ((step + 1) % steps_per_check == 0) runtime::cancellation_point();
  }
  std::size_t matched = 0;
  for (std::size_t word = 0; word < words; ++word) {
    const std::size_t rows = std::min(kWordBits, expected.size() - word * kWordBits);
    const std::uint64_t valid = rows == kWordBits ? ~std::uint64_t{0} : (std::uint64_t{1} << rows) - 1;
    matched += static_cast<std::size_t>(std::popcount(~column[word] & valid));
  }
  return matched;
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
