// The semantic store's cosine pass over a snapshot of a store's items: their
// vectors laid out in blocks of 32 items of one length, component-major
// ([component][item]), so that 32 in-order sums advance side by side in
// vector registers and a pass is a stream over contiguous memory.
//
// A snapshot is immutable once built and may be scored by any number of
// threads at once; the semantic store keeps the last one while the store
// says nothing changed, so that repeated searches skip the store walk and
// the layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tarnwick/kv/store.hpp"

namespace tarnwick::kv {

struct ScoredItem {
  std::size_t position;  // in the snapshot's items
  float score;
};

class ScanSnapshot {
 public:
  // Lays out the vectors of `items` (live items in the store's map order) on
  // the data-parallel pool.
  explicit ScanSnapshot(std::vector<SharedItem> items);
  ScanSnapshot(const ScanSnapshot&) = delete;
  ScanSnapshot& operator=(const ScanSnapshot&) = delete;

  const std::vector<SharedItem>& items() const noexcept { return items_; }
  // The earliest expiry among the items (2^64 - 1 when none expires): from
  // then on the snapshot no longer lists only live items.
  std::uint64_t first_expiry_ms() const noexcept { return first_expiry_ms_; }

  // At most `k` items, best score first; equal scores most recently updated
  // first, then in map order. Each score is the cosine over the first
  // min(|query|, |item|) components, every sum in single precision in index
  // order: dot / (sqrt(ee) * sqrt(qq)), 0 when that denominator is 0. Items
  // that are not scorable (ItemVector) and items whose score is not finite
  // are left out.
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
  std::uint64_t first_expiry_ms_;
  std::vector<Block> blocks_;
  std::vector<float> components_;
};

}  // namespace tarnwick::kv
