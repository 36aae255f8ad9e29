/*
 * Builds the lookup from token bytes to rank in one pass over the ranks, filling direct tables for
 * one-byte and two-byte tokens and a linearly probed hash table, then aborts the process if some
 * byte has no token of its own.
 */
#include "rank_map.hpp"

#include <bit>
#include <cstdio>
#include <cstdlib>

namespace tarnwick::tokenizers {

RankMap::RankMap(std::span<const std::uint32_t> bounds, const std::uint8_t* bytes, std::uint32_t rank_limit)
    : bounds_(bounds.data()), bytes_(bytes), rank_limit_(rank_limit) {
  // At most half full, so probe runs stay short.
  std::size_t capacity = std::bit_ceil(std::size_t{rank_limit} * 2 + 2);
  // Doubling the limit and adding 2 leaves empty slots, which find needs in order to stop on a
  // miss: a limit of 3 gives 8 slots and mask 7.
  slots_.assign(capacity, kNoRank);
  mask_ = capacity - 1;
  for (std::uint32_t& rank : byte_ranks_) rank = kNoRank;
  pair_ranks_.assign(std::size_t{1} << 16, kNoRank);
  for (std::uint32_t rank = 0; rank < rank_limit; ++rank) {
    std::uint32_t begin = bounds[rank];
    std::uint32_t size = bounds[rank + 1] - begin;
    if (size == 0) continue;
    if (size == 1) byte_ranks_[bytes[begin]] = rank;
    if (size == 2) pair_ranks_[(std::size_t{bytes[begin]} << 8) | bytes[begin + 1]] = rank;
    std::size_t slot = hash(bytes + begin, size) & mask_;
    while (slots_[slot] != kNoRank) slot = (slot + 1) & mask_;
    slots_[slot] = rank;
  }
  for (std::uint32_t rank : byte_ranks_) {
    if (rank == kNoRank) {
      // The converter checks that every byte is a token; merging relies on it.
      std::fprintf(stderr, "tarnwick: a tokenizer table lacks a single-byte token\n");
      std::abort();
    }
  }
}

}  // namespace tarnwick::tokenizers
