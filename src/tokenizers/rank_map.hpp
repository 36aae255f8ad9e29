// The lookup from token bytes to rank of one encoding: an open-addressing
// hash table of ranks whose keys are the token bytes in the embedded tables
// (no copy of them is made). Immutable once built; any thread may look up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace tarnwick::tokenizers {

inline constexpr std::uint32_t kNoRank = 0xffffffff;

class RankMap {
 public:
  // Token of rank r: bytes [bounds[r], bounds[r + 1]) of `bytes`; ranks at
  // or above rank_limit and ranks with no bytes are left out.
  RankMap(std::span<const std::uint32_t> bounds, const std::uint8_t* bytes, std::uint32_t rank_limit);

  // The rank of exactly these bytes, or kNoRank.
  std::uint32_t find(const std::uint8_t* data, std::size_t size) const {
    if (size == 1) return byte_ranks_[data[0]];
    if (size == 2) return pair_ranks_[(std::size_t{data[0]} << 8) | data[1]];
    std::size_t slot = hash(data, size) & mask_;
    for (;;) {
      std::uint32_t rank = slots_[slot];
      if (rank == kNoRank) return kNoRank;
      std::uint32_t begin = bounds_[rank];
      if (bounds_[rank + 1] - begin == size && equal(bytes_ + begin, data, size)) return rank;
      slot = (slot + 1) & mask_;
    }
  }

  // The bytes of a rank below the limit; empty for none.
  std::span<const std::uint8_t> bytes_of(std::uint32_t rank) const {
    if (rank >= rank_limit_) return {};
    return {bytes_ + bounds_[rank], bounds_[rank + 1] - bounds_[rank]};
  }

  static std::uint64_t hash(const std::uint8_t* data, std::size_t size) {
    constexpr std::uint64_t kMultiplier = 0x9e3779b97f4a7c15ull;
    std::uint64_t state = size * kMultiplier;
    while (size > 8) {
      state = mix(state ^ load64(data));
      data += 8;
      size -= 8;
    }
    // 1 to 8 bytes left: two overlapping loads cover them without a loop.
    std::uint64_t tail;
    if (size >= 4) {
      tail = load32(data) | (std::uint64_t{load32(data + size - 4)} << 32);
    } else {
      tail = data[0] | (std::uint64_t{data[size / 2]} << 8) | (std::uint64_t{data[size - 1]} << 16);
    }
    return mix(state ^ tail);
  }

 private:
  static std::uint64_t load64(const std::uint8_t* data) {
    std::uint64_t value;
    std::memcpy(&value, data, sizeof value);
    return value;
  }
  static std::uint32_t load32(const std::uint8_t* data) {
    std::uint32_t value;
    std::memcpy(&value, data, sizeof value);
    return value;
  }
  // Equality of two byte strings of `size` (at least 2) bytes; short ones by
  // overlapping loads, which beat a call to memcmp.
  static bool equal(const std::uint8_t* left, const std::uint8_t* right, std::size_t size) {
    if (size >= 4 && size <= 8) {
      return load32(left) == load32(right) && load32(left + size - 4) == load32(right + size - 4);
    }
    if (size < 4) {
      return left[0] == right[0] && left[size / 2] == right[size / 2] && left[size - 1] == right[size - 1];
    }
    return std::memcmp(left, right, size) == 0;
  }
  static std::uint64_t mix(std::uint64_t value) {
    value ^= value >> 32;
    value *= 0xd6e8feb86659fd93ull;
    value ^= value >> 32;
    return value;
  }

  const std::uint32_t* bounds_;
  const std::uint8_t* bytes_;
  std::uint32_t rank_limit_;
  std::vector<std::uint32_t> slots_;
  std::size_t mask_ = 0;
  std::uint32_t byte_ranks_[256];
  // Two-byte strings are the most frequent lookups while merging: a direct table.
  std::vector<std::uint32_t> pair_ranks_;
};

}  // namespace tarnwick::tokenizers
