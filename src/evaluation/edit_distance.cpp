#include "edit_distance.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <optional>
#include <vector>

namespace tarnwick::evaluation::detail {
namespace {

constexpr std::size_t kWordBits = 64;
constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};
// No code point is this large: marks a free slot of the character table.
constexpr char32_t kFreeSlot = 0xFFFFFFFF;

// Compact numbers 1, 2, ... for the distinct characters of the pattern; 0 for
// any character it lacks. Characters below 256 are looked up directly, the
// rest in a table of open addressing sized for the pattern. Between two uses
// every entry is free again, so a call costs what its pattern touches.
class CharacterIds {
 public:
  // Numbers the characters of `pattern`; returns how many are distinct.
  std::uint32_t assign(std::span<const char32_t> pattern) {
    std::size_t capacity = 16;
    while (capacity < 2 * pattern.size()) capacity *= 2;
    if (slots_.size() < capacity) slots_.resize(capacity, Slot{kFreeSlot, 0});
    mask_ = capacity - 1;
    std::uint32_t count = 0;
    for (const char32_t character : pattern) {
      std::uint32_t& id = entry(character);
      if (id == 0) id = ++count;
    }
    return count;
  }

  std::uint32_t find(char32_t character) const noexcept {
    if (character < small_.size()) return small_[character];
    for (std::size_t at = hash(character);; at = (at + 1) & mask_) {
      if (slots_[at].character == character) return slots_[at].id;
      if (slots_[at].character == kFreeSlot) return 0;
    }
  }

  // Frees every entry that `pattern` took.
  void reset(std::span<const char32_t> pattern) noexcept {
    bool took_slots = false;
    for (const char32_t character : pattern) {
      if (character < small_.size()) {
        small_[character] = 0;
      } else {
        took_slots = true;
      }
    }
    if (took_slots) std::fill_n(slots_.begin(), mask_ + 1, Slot{kFreeSlot, 0});
  }

 private:
  struct Slot {
    char32_t character;
    std::uint32_t id;
  };

  std::size_t hash(char32_t character) const noexcept {
    return static_cast<std::size_t>((character * 0x9E3779B1u) >> 7) & mask_;
  }

  std::uint32_t& entry(char32_t character) {
    if (character < small_.size()) return small_[character];
    for (std::size_t at = hash(character);; at = (at + 1) & mask_) {
      if (slots_[at].character == character) return slots_[at].id;
      if (slots_[at].character == kFreeSlot) {
        slots_[at].character = character;
        return slots_[at].id;
      }
    }
  }

  std::array<std::uint32_t, 256> small_{};
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

// One word of a column: the vertical differences of its 64 rows (a set bit
// of `plus` is +1, of `minus` -1) and the value of its bottom row.
struct Block {
  std::uint64_t plus;
  std::uint64_t minus;
  std::uint64_t bottom;
};

// The scratch space of one thread.
struct Scratch {
  CharacterIds ids;
  std::vector<std::uint64_t> matches;  // per character id, one word per block: where it stands in the pattern
  std::vector<std::uint32_t> text_ids;
  std::vector<Block> blocks;
};

Scratch& scratch() {
  thread_local Scratch scratch;
  return scratch;
}

// One column step of one block (Myers 1999): `match` marks the rows whose
// pattern character equals the column's text character, `carry_in` is the
// horizontal difference entering at the block's top (-1, 0 or +1). Returns
// the horizontal difference at the row `high`, and updates the block's
// vertical differences.
inline int advance(Block& block, std::uint64_t match, int carry_in, std::uint64_t high) noexcept {
  const std::uint64_t vertical = match | block.minus;
  if (carry_in < 0) match |= 1;
  const std::uint64_t diagonal = (((match & block.plus) + block.plus) ^ block.plus) | match;
  std::uint64_t horizontal_plus = block.minus | ~(diagonal | block.plus);
  std::uint64_t horizontal_minus = block.plus & diagonal;
  const int carry_out = (horizontal_plus & high) != 0 ? 1 : (horizontal_minus & high) != 0 ? -1 : 0;
  horizontal_plus <<= 1;
  horizontal_minus <<= 1;
  if (carry_in < 0) {
    horizontal_minus |= 1;
  } else if (carry_in > 0) {
    horizontal_plus |= 1;
  }
  block.plus = horizontal_minus | ~(vertical | horizontal_plus);
  block.minus = horizontal_plus & vertical;
  return carry_out;
}

// The distance when the pattern fits one word: the common case of short texts.
std::uint64_t single_word(const Scratch& space, std::size_t pattern_length) noexcept {
  Block block{kAllOnes, 0, pattern_length};
  const std::uint64_t high = std::uint64_t{1} << (pattern_length - 1);
  for (const std::uint32_t id : space.text_ids) {
    block.bottom += advance(block, space.matches[id], 1, high);
  }
  return block.bottom;
}

// The distance computed only for the cells within `band` of the diagonal,
// or nullopt when it exceeds `band`.
//
// Why the result is exact: every value the blocks hold is the cost of some
// alignment (cells outside the band are reached by the straight moves that
// stand in for the blocks not computed: a block taken on below continues its
// upper neighbour's bottom value one per row, a dropped block's bottom row
// one per column), so no value is below the true one; and a cell whose true
// value is at most `band` has an optimal path of cells within the band,
// which the blocks compute by the true recurrence. So a final value of at
// most `band` is the distance, and any value above `band` within the band
// proves the distance larger (values never fall along a diagonal).
std::optional<std::uint64_t> banded(Scratch& space, std::size_t m, std::size_t n, std::size_t band) {
  const std::size_t words = (m + kWordBits - 1) / kWordBits;
  const std::size_t last_rows = m - (words - 1) * kWordBits;
  auto high_of = [&](std::size_t word) {
    return word + 1 == words ? std::uint64_t{1} << (last_rows - 1) : std::uint64_t{1} << 63;
  };
  auto rows_of = [&](std::size_t word) { return word + 1 == words ? last_rows : kWordBits; };
  auto block_of_row = [](std::size_t row) { return (row - 1) / kWordBits; };  // rows count from 1

  space.blocks.resize(words);
  std::vector<Block>& blocks = space.blocks;
  std::size_t first = 0;
  std::size_t last = block_of_row(std::min(m, std::max<std::size_t>(band, 1)));
  for (std::size_t word = 0; word <= last; ++word) {
    blocks[word] = Block{kAllOnes, 0, std::min(m, (word + 1) * kWordBits)};
  }
  const std::uint64_t* matches = space.matches.data();
  const bool is_full = band >= std::max(m, n);
  for (std::size_t column = 1; column <= n; ++column) {
    const std::size_t wanted = block_of_row(std::min(m, column + band));
    while (last < wanted) {
      ++last;
      blocks[last] = Block{kAllOnes, 0, blocks[last - 1].bottom + rows_of(last)};
    }
    while (first < last && (first + 1) * kWordBits + band < column) ++first;

    const std::uint64_t* column_matches = matches + static_cast<std::size_t>(space.text_ids[column - 1]) * words;
    int carry = 1;  // the top row grows by one per column
    for (std::size_t word = first; word <= last; ++word) {
      carry = advance(blocks[word], column_matches[word], carry, high_of(word));
      blocks[word].bottom += static_cast<std::uint64_t>(static_cast<std::int64_t>(carry));
    }

    // The cell of this column on the diagonal that ends in the last cell.
    if (!is_full && column % 8 == 0 && column + m > n) {
      const std::size_t row = column + m - n;
      const std::size_t word = block_of_row(row);
      const std::size_t bit = (row - 1) % kWordBits;
      const std::uint64_t below = (high_of(word) | (high_of(word) - 1)) & ~((std::uint64_t{2} << bit) - 1);
      const std::uint64_t value = blocks[word].bottom - std::popcount(blocks[word].plus & below) +
                                  std::popcount(blocks[word].minus & below);
      if (value > band) return std::nullopt;
    }
  }
  const std::uint64_t distance = blocks[words - 1].bottom;
  if (distance > band) return std::nullopt;
  return distance;
}

// REQUIRES: 0 < pattern.size() <= text.size().
std::uint64_t pattern_distance(std::span<const char32_t> pattern, std::span<const char32_t> text) {
  Scratch& space = scratch();
  const std::size_t m = pattern.size();
  const std::size_t n = text.size();
  const std::size_t words = (m + kWordBits - 1) / kWordBits;

  const std::uint32_t distinct = space.ids.assign(pattern);
  space.matches.assign((static_cast<std::size_t>(distinct) + 1) * words, 0);
  for (std::size_t row = 0; row < m; ++row) {
    space.matches[space.ids.find(pattern[row]) * words + row / kWordBits] |= std::uint64_t{1} << (row % kWordBits);
  }
  space.text_ids.resize(n);
  for (std::size_t column = 0; column < n; ++column) space.text_ids[column] = space.ids.find(text[column]);
  space.ids.reset(pattern);

  if (words == 1) return single_word(space, m);
  // Bands of doubling width while a band is well narrower than the whole
  // column; the last try is the whole column.
  std::size_t band = std::max<std::size_t>(n - m, kWordBits);
  while (4 * band < m) {
    if (const std::optional<std::uint64_t> distance = banded(space, m, n, band)) return *distance;
    band *= 2;
  }
  return *banded(space, m, n, std::max(m, n));
}

}  // namespace

std::uint64_t edit_distance(std::span<const char32_t> a, std::span<const char32_t> b) {
  // Equal ends cost nothing and only lengthen the columns.
  while (!a.empty() && !b.empty() && a.front() == b.front()) {
    a = a.subspan(1);
    b = b.subspan(1);
  }
  while (!a.empty() && !b.empty() && a.back() == b.back()) {
    a = a.first(a.size() - 1);
    b = b.first(b.size() - 1);
  }
  if (a.size() > b.size()) std::swap(a, b);
  if (a.empty()) return b.size();
  return pattern_distance(a, b);
}

std::uint64_t edit_distance_by_table(std::span<const char32_t> a, std::span<const char32_t> b) {
  std::vector<std::uint64_t> previous(b.size() + 1);
  std::vector<std::uint64_t> current(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::uint64_t substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      current[j] = std::min({substitution, previous[j] + 1, current[j - 1] + 1});
    }
    std::swap(previous, current);
  }
  return previous[b.size()];
}

}  // namespace tarnwick::evaluation::detail
