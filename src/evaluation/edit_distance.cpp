#include "edit_distance.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <optional>
#include <vector>

#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/wait.hpp"

namespace tarnwick::evaluation::detail {
namespace {

constexpr std::size_t kWordBits = 64;
constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};
// No code point is this large: marks a free slot of the character table.
constexpr char32_t kFreeSlot = 0xFFFFFFFF;

// Compact numbers 1, 2, ... for the distinct characters of a long pattern; 0
// for any character it lacks. Characters below 256 are looked up directly,
// the rest in a table of open addressing sized for the pattern.
class CharacterIds {
 public:
  // Numbers the characters of `pattern`; returns how many are distinct.
  template <class Char>
  std::uint32_t assign(std::span<const Char> pattern) {
    std::size_t capacity = 16;
    while (capacity < 2 * pattern.size()) capacity *= 2;
    slots_.assign(capacity, Slot{kFreeSlot, 0});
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

// Where each character of a long pattern stands, block by block, as one
// word per (character, block): a word per character id, for the column of
// that character. Memory: distinct characters times blocks.
class DenseMatches {
 public:
  DenseMatches(std::span<const std::uint32_t> pattern_ids, std::uint32_t distinct, std::size_t words)
      : words_(words), masks_((static_cast<std::size_t>(distinct) + 1) * words, 0) {
    for (std::size_t row = 0; row < pattern_ids.size(); ++row) {
      masks_[pattern_ids[row] * words + row / kWordBits] |= std::uint64_t{1} << (row % kWordBits);
    }
  }
  // The words of a column whose text character has `id`.
  const std::uint64_t* column(std::uint32_t id) const noexcept { return masks_.data() + id * words_; }

 private:
  std::size_t words_;
  std::vector<std::uint64_t> masks_;
};

// The same for patterns of very many distinct characters, where the dense
// table would take distinct * blocks words (gigabytes for a long text of
// ideographs): each block keeps only the characters of its own 64 rows in a
// small table of open addressing, so memory stays linear in the pattern.
class SparseMatches {
 public:
  SparseMatches(std::span<const std::uint32_t> pattern_ids, std::size_t words)
      : keys_(words * kSlots, 0), masks_(words * kSlots, 0) {
    for (std::size_t row = 0; row < pattern_ids.size(); ++row) {
      const std::size_t at = slot(row / kWordBits, pattern_ids[row]);
      keys_[at] = pattern_ids[row];
      masks_[at] |= std::uint64_t{1} << (row % kWordBits);
    }
  }

  class Column {
   public:
    Column(const SparseMatches& matches, std::uint32_t id) noexcept : matches_(matches), id_(id) {}
    std::uint64_t operator[](std::size_t word) const noexcept {
      if (id_ == 0) return 0;  // a character the pattern lacks
      const std::size_t at = matches_.slot(word, id_);
      return matches_.keys_[at] == id_ ? matches_.masks_[at] : 0;
    }

   private:
    const SparseMatches& matches_;
    std::uint32_t id_;
  };
  Column column(std::uint32_t id) const noexcept { return Column(*this, id); }

 private:
  static constexpr std::size_t kSlots = 128;  // twice a block's rows
  // The slot of `id` in block `word`'s table: where it is, or the free slot
  // where it would be (ids start at 1; 0 marks a free slot).
  std::size_t slot(std::size_t word, std::uint32_t id) const noexcept {
    const std::size_t base = word * kSlots;
    for (std::size_t at = (id * 0x9E3779B1u) >> 25;; at = (at + 1) & (kSlots - 1)) {
      if (keys_[base + at] == id || keys_[base + at] == 0) return base + at;
    }
  }

  std::vector<std::uint32_t> keys_;
  std::vector<std::uint64_t> masks_;
};

// The dense table while it stays within this many words (32 MiB).
constexpr std::size_t kDenseWords = std::size_t{1} << 22;

// The working space of one multi-word run.
struct Scratch {
  std::vector<std::uint32_t> text_ids;  // per column, its character's id (0: not in the pattern)
  std::vector<Block> blocks;
};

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

// One column step of a pattern that fits one word, whose top row grows by
// one per column: `bottom` follows the value of the last row (`high`).
inline void advance_single(Block& block, std::uint64_t match, std::uint64_t high) noexcept {
  const std::uint64_t vertical = match | block.minus;
  const std::uint64_t diagonal = (((match & block.plus) + block.plus) ^ block.plus) | match;
  std::uint64_t horizontal_plus = block.minus | ~(diagonal | block.plus);
  const std::uint64_t horizontal_minus = (block.plus & diagonal) << 1;
  block.bottom += (horizontal_plus & high) != 0;
  block.bottom -= ((block.plus & diagonal) & high) != 0;
  horizontal_plus = (horizontal_plus << 1) | 1;
  block.plus = horizontal_minus | ~(vertical | horizontal_plus);
  block.minus = horizontal_plus & vertical;
}

// Where each character stands in a pattern of at most 64: a direct table for
// bytes, a small table of open addressing for code points. Lives on the
// stack: short texts are the common case and pay for no allocation.
template <class Char>
class SingleWordMatches;

template <>
class SingleWordMatches<unsigned char> {
 public:
  explicit SingleWordMatches(std::span<const unsigned char> pattern) noexcept {
    for (std::size_t row = 0; row < pattern.size(); ++row) masks_[pattern[row]] |= std::uint64_t{1} << row;
  }
  std::uint64_t of(unsigned char character) const noexcept { return masks_[character]; }

 private:
  std::array<std::uint64_t, 256> masks_{};
};

template <>
class SingleWordMatches<char32_t> {
 public:
  explicit SingleWordMatches(std::span<const char32_t> pattern) noexcept {
    for (std::size_t row = 0; row < pattern.size(); ++row) {
      const std::uint64_t bit = std::uint64_t{1} << row;
      if (pattern[row] < small_.size()) {
        small_[pattern[row]] |= bit;
        continue;
      }
      if (!has_large_) {
        keys_.fill(kFreeSlot);
        has_large_ = true;
      }
      std::size_t at = hash(pattern[row]);
      while (keys_[at] != pattern[row] && keys_[at] != kFreeSlot) at = (at + 1) & kMask;
      if (keys_[at] == kFreeSlot) {
        keys_[at] = pattern[row];
        masks_[at] = 0;
      }
      masks_[at] |= bit;
    }
  }
  std::uint64_t of(char32_t character) const noexcept {
    if (character < small_.size()) return small_[character];
    if (!has_large_) return 0;
    for (std::size_t at = hash(character);; at = (at + 1) & kMask) {
      if (keys_[at] == character) return masks_[at];
      if (keys_[at] == kFreeSlot) return 0;
    }
  }

 private:
  static constexpr std::size_t kSlots = 128;  // twice the most distinct characters
  static constexpr std::size_t kMask = kSlots - 1;
  static std::size_t hash(char32_t character) noexcept { return ((character * 0x9E3779B1u) >> 9) & kMask; }

  std::array<std::uint64_t, 256> small_{};  // characters below 256, looked up directly
  bool has_large_ = false;                  // whether the table below is in use
  std::array<char32_t, kSlots> keys_;
  std::array<std::uint64_t, kSlots> masks_;
};

// The distance when the pattern fits one word: the common case of short texts.
template <class Char>
std::uint64_t single_word(std::span<const Char> pattern, std::span<const Char> text) noexcept {
  const SingleWordMatches<Char> matches(pattern);
  Block block{kAllOnes, 0, pattern.size()};
  const std::uint64_t high = std::uint64_t{1} << (pattern.size() - 1);
  for (const Char character : text) advance_single(block, matches.of(character), high);
  return block.bottom;
}

// Columns between two looks at the cancel token: a few hundred microseconds
// of work at most, even for the widest columns seen in practice.
constexpr std::size_t kColumnsPerCheck = 256;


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
template <class Matches>
std::optional<std::uint64_t> banded(Scratch& space, const Matches& matches, std::size_t m, std::size_t n,
                                    std::size_t band) {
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
  const bool is_full = band >= std::max(m, n);
  for (std::size_t column = 1; column <= n; ++column) {
    const std::size_t wanted = block_of_row(std::min(m, column + band));
    while (last < wanted) {
      ++last;
      blocks[last] = Block{kAllOnes, 0, blocks[last - 1].bottom + rows_of(last)};
    }
    while (first < last && (first + 1) * kWordBits + band < column) ++first;

    const auto column_matches = matches.column(space.text_ids[column - 1]);
    int carry = 1;  // the top row grows by one per column
    for (std::size_t word = first; word <= last; ++word) {
      carry = advance(blocks[word], column_matches[word], carry, high_of(word));
      blocks[word].bottom += static_cast<std::uint64_t>(static_cast<std::int64_t>(carry));
    }

    if (column % kColumnsPerCheck == 0) runtime::cancellation_point();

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

// Bands of doubling width while a band is well narrower than the whole
// column; the last try is the whole column.
template <class Matches>
std::uint64_t banded_runs(Scratch& space, const Matches& matches, std::size_t m, std::size_t n) {
  std::size_t band = std::max<std::size_t>(n - m, kWordBits);
  while (4 * band < m) {
    if (const std::optional<std::uint64_t> distance = banded(space, matches, m, n, band)) return *distance;
    band *= 2;
  }
  return *banded(space, matches, m, n, std::max(m, n));
}

// REQUIRES: 64 < pattern.size() <= text.size().
template <class Char>
std::uint64_t multi_word(std::span<const Char> pattern, std::span<const Char> text) {
  const std::size_t m = pattern.size();
  const std::size_t n = text.size();
  const std::size_t words = (m + kWordBits - 1) / kWordBits;

  Scratch space;
  std::vector<std::uint32_t> pattern_ids(m);
  std::uint32_t distinct = 0;
  {
    CharacterIds ids;
    distinct = ids.assign(pattern);
    for (std::size_t row = 0; row < m; ++row) pattern_ids[row] = ids.find(pattern[row]);
    space.text_ids.resize(n);
    for (std::size_t column = 0; column < n; ++column) space.text_ids[column] = ids.find(text[column]);
  }
  if ((static_cast<std::size_t>(distinct) + 1) * words <= kDenseWords) {
    return banded_runs(space, DenseMatches(pattern_ids, distinct, words), m, n);
  }
  return banded_runs(space, SparseMatches(pattern_ids, words), m, n);
}

template <class Char>
std::uint64_t distance_of(std::span<const Char> a, std::span<const Char> b) {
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
  if (a.size() <= kWordBits) return single_word(a, b);
  return multi_word(a, b);
}

}  // namespace

std::uint64_t edit_distance(std::span<const char32_t> a, std::span<const char32_t> b) { return distance_of(a, b); }

std::uint64_t edit_distance(std::span<const unsigned char> a, std::span<const unsigned char> b) {
  return distance_of(a, b);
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
