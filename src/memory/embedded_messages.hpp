// The embedded messages of a VectorStoreMemory and the scoring of all of
// them against a query vector.
//
// The cosine of a query q and an entry e is taken over their first
// n = min(|q|, |e|) components with single-precision sums accumulated in
// component order (the dot product, Σq² and Σe²), and is 0 when n, Σq² or
// Σe² is 0. Sums in component order cannot be split across SIMD lanes, so
// the entries are spread across them instead: entries whose vectors have the
// common length (that of the first entry) are stored eight to a block,
// component-major, and one pass scores eight entries per instruction, each
// lane summing its own entry in order (vectors::VectorBlocks, which also
// takes Σe² over a whole vector once, when the entry is added). Entries of
// other lengths are scored one by one, with the same sums.
//
// A plain value: the memory's readers-writer lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tarnwick/core/embeddings.hpp"
#include "tarnwick/core/message.hpp"
#include "tarnwick/vectors/vector_blocks.hpp"

namespace tarnwick::memory {

class EmbeddedMessages {
 public:
  void add(core::Message message, core::Embedding vector);
  void clear();
  std::size_t size() const noexcept { return entries_.size(); }
  const core::Message& message(std::size_t entry_idx) const { return entries_[entry_idx].message; }
  // A copy of the entry's vector, wherever it is kept.
  core::Embedding vector(std::size_t entry_idx) const;

  // The score of every entry against `query`, in entry order.
  std::vector<float> scores(std::span<const float> query) const;

 private:
  static constexpr std::uint64_t kNoLane = ~std::uint64_t{0};

  struct Entry {
    core::Message message;
    std::uint64_t lane_position = kNoLane;  // among the common-length entries
    core::Embedding vector;      // kept here only when not of the common length
  };

  std::vector<Entry> entries_;
  bool has_common_length_ = false;
  std::size_t common_length_ = 0;
  vectors::VectorBlocks blocks_;  // the vectors of the common length
  std::vector<std::size_t> lane_entries_;  // the entry of each lane position
};

}  // namespace tarnwick::memory
