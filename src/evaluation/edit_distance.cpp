#include "edit_distance.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include "banded_distance.hpp"

namespace tarnwick::evaluation::detail {
namespace {

constexpr std::size_t kWordBits = 64;
constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};
// No code point is this large: marks a free slot of the character table.
constexpr char32_t kFreeSlot = 0xFFFFFFFF;

// Compact numbers 1, 2, ... for the distinct characters of a long pattern; 0
// for any character it lacks. The first 256 slots hold the characters below
// 256 in place, the rest are a table of open addressing for the others,
// sized for the pattern: every character takes the same probe loop, so a
// text that mixes scripts costs no mispredicted branch on the character's
// size.
class CharacterIds {
 public:
  // Numbers the characters of `pattern`, writing each one's number to
  // `codes`; returns how many are distinct.
  template <class Char>
  std::uint32_t assign(std::span<const Char> pattern, std::uint32_t* codes) {
    unsigned capacity_bits = 4;
    while (sizeof(Char) > 1 && (std::size_t{1} << capacity_bits) < 2 * pattern.size()) ++capacity_bits;
    slots_.assign(kInPlace + (std::size_t{1} << capacity_bits), Slot{kFreeSlot, 0});
    for (char32_t character = 0; character < kInPlace; ++character) slots_[character].character = character;
    mask_ = (std::size_t{1} << capacity_bits) - 1;
    hash_shift_ = 32 - capacity_bits;
    std::uint32_t count = 0;
    for (const char32_t character : pattern) {
      std::size_t at = home(character);
      while (slots_[at].character != character && slots_[at].character != kFreeSlot) at = next(at);
      slots_[at].character = character;
      if (slots_[at].id == 0) slots_[at].id = ++count;
      *codes++ = slots_[at].id;
    }
    return count;
  }

  std::uint32_t find(char32_t character) const noexcept {
    for (std::size_t at = home(character);; at = next(at)) {
      if (slots_[at].character == character) return slots_[at].id;
      if (slots_[at].character == kFreeSlot) return 0;
    }
  }

 private:
  static constexpr std::size_t kInPlace = 256;

  struct Slot {
    char32_t character;
    std::uint32_t id;
  };

  std::size_t home(char32_t character) const noexcept {
    // Fibonacci hashing: the product's top bits mix all of the character's.
    const std::size_t hashed = kInPlace + ((character * 0x9E3779B1u) >> hash_shift_);
    // Chosen by a mask, as compilers make a branch of the plain choice.
    const std::size_t is_in_place = std::size_t{0} - static_cast<std::size_t>(character < kInPlace);
    return (character & is_in_place) | (hashed & ~is_in_place);
  }
  std::size_t next(std::size_t at) const noexcept { return kInPlace + ((at - kInPlace + 1) & mask_); }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  unsigned hash_shift_ = 28;
};

// One word of a column: the vertical differences of its 64 rows (a set bit
// of `plus` is +1, of `minus` -1) and the value of its bottom row.
struct Block {
  std::uint64_t plus;
  std::uint64_t minus;
  std::uint64_t bottom;
};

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

// REQUIRES: 64 < pattern.size() <= text.size().
template <class Char>
std::uint64_t multi_word(std::span<const Char> pattern, std::span<const Char> text) {
  std::vector<std::uint32_t> codes(pattern.size() + text.size());
  CharacterIds ids;
  const std::uint32_t distinct = ids.assign(pattern, codes.data());
  std::transform(text.begin(), text.end(), codes.begin() + static_cast<std::ptrdiff_t>(pattern.size()),
                 [&](Char character) { return ids.find(character); });
  const std::span<const std::uint32_t> all(codes);
  return distance_in_bands({all.first(pattern.size()), all.subspan(pattern.size()), distinct});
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
