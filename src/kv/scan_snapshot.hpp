// The semantic store's cosine pass over a snapshot of a store's items: their
// vectors laid out in blocks of 32 items of one length, component-major
// ([component][item]), so that 32 in-order sums advance side by side in
// vector registers and a pass is a stream over contiguous memory.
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

namespace tarnwick::kv {

class ScanSnapshot {
 public:
  // Lays out the vectors of `items` (live items in the store's map order) on
  // the data-parallel pool.
  explicit ScanSnapshot(std::vector<SharedItem> items);
  ScanSnapshot(const ScanSnapshot&) = delete;
  ScanSnapshot& operator=(const ScanSnapshot&) = delete;

  const std::vector<SharedItem>& items() const noexcept { return items_; }

  // The same as top_by_cosine over items(), bit for bit.
  std::vector<ScoredItem> top(std::span<const float> query, std::uint64_t k) const;

  static constexpr std::size_t kBlockLanes = 32;

 private:
  struct Block {
    std::size_t length = 0;     // components of each of its vectors
    std::size_t lanes_used = 0;
    std::size_t offset = 0;     // of its rows in components_: length * kBlockLanes floats
    std::size_t positions[kBlockLanes] = {};
    float squares[kBlockLanes] = {};
  };

  void score_block(const Block& block, std::span<const float> query, std::span<const float> query_squares,
                   std::span<float> scores) const;

  std::vector<SharedItem> items_;
  std::vector<Block> blocks_;
  std::vector<float> components_;
};

}  // namespace tarnwick::kv
