// The semantic store's cosine pass over a snapshot of a store's items: the
// vectors of each length laid out in vector blocks, so that a pass streams
// contiguous memory with several in-order sums side by side.
//
// A snapshot is immutable once built and may be scored by any number of
// threads at once; the semantic store lays out the items of its last walk
// once a few searches have found the store unchanged, and keeps the snapshot
// while it stays so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "cosine_scan.hpp"
#include "tarnwick/kv/store.hpp"
#include "tarnwick/vectors/vector_blocks.hpp"

namespace tarnwick::kv {

class ScanSnapshot {
 public:
  // Lays out the vectors of `items` (live items in the store's map order).
  explicit ScanSnapshot(std::vector<SharedItem> items);
  ScanSnapshot(const ScanSnapshot&) = delete;
  ScanSnapshot& operator=(const ScanSnapshot&) = delete;

  const std::vector<SharedItem>& items() const noexcept { return items_; }

  // The same as top_by_cosine over items(), bit for bit.
  std::vector<ScoredItem> top(std::span<const float> query, std::uint64_t k) const;

 private:
  // The scorable items whose vectors have one length, in map order.
  struct Group {
    vectors::VectorBlocks vectors;
    std::vector<std::size_t> positions;  // in items_, one per vector
  };
  // A claimable piece of a pass: the vectors [begin, end) of one group.
  struct Share {
    std::size_t group;
    std::size_t begin;
    std::size_t end;
  };

  void score_share(const Share& share, std::span<const float> query, std::span<const float> query_squares,
                   std::span<float> scores) const;

  std::vector<SharedItem> items_;
  std::vector<Group> groups_;
  std::vector<Share> shares_;
};

}  // namespace tarnwick::kv
