#include "embedded_messages.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "tarnwick/runtime/data_parallel.hpp"
#include "tarnwick/vectors/cosine.hpp"

namespace tarnwick::memory {
namespace {

// Multiply-adds per piece of the parallel scan; a thread joins the scan for
// two pieces or more, which should cost well over a hand-off between threads
// (tens of microseconds).
constexpr std::size_t kMultiplyAddsPerPiece = 64 * 1024;

}  // namespace

void EmbeddedMessages::add(core::Message message, core::Embedding vector) {
  Entry entry;
  entry.message = std::move(message);
  if (!has_common_length_) {
    has_common_length_ = true;
    common_length_ = vector.size();
    blocks_ = vectors::VectorBlocks(common_length_);
  }
  if (vector.size() == common_length_) {
    entry.lane_position = lane_entries_.size();
    blocks_.push_back(vector);
    lane_entries_.push_back(entries_.size());
  } else {
    entry.vector = std::move(vector);
  }
  entries_.push_back(std::move(entry));
}

core::Embedding EmbeddedMessages::vector(std::size_t entry_idx) const {
  const Entry& entry = entries_[entry_idx];
  return entry.lane_position == kNoLane ? entry.vector : blocks_.vector(entry.lane_position);
}

void EmbeddedMessages::clear() {
  entries_.clear();
  has_common_length_ = false;
  common_length_ = 0;
  blocks_.clear();
  lane_entries_.clear();
}

std::vector<float> EmbeddedMessages::scores(std::span<const float> query) const {
  std::vector<float> scores(entries_.size(), 0.0F);
  if (!lane_entries_.empty()) {
    const std::size_t length = std::min(query.size(), common_length_);
    const float query_norm = std::sqrt(vectors::squared_norm(query.first(length)));
    // The scan reads every stored vector once: megabytes for thousands of
    // messages, which several cores read faster than one. Pieces are whole
    // blocks of lanes, so that no block is read twice, and are claimed one
    // at a time by whichever thread comes: on a busy machine a thread that
    // loses its processor holds up one piece, not a share of them. Each
    // lane's score is the same whichever thread reads it.
    constexpr std::size_t kLanes = vectors::VectorBlocks::kLanes;
    const std::size_t lanes = lane_entries_.size();
    const std::size_t block_count = (lanes + kLanes - 1) / kLanes;
    const std::size_t blocks_per_piece =
        std::max<std::size_t>(1, kMultiplyAddsPerPiece / (kLanes * std::max<std::size_t>(length, 1)));
    const std::size_t pieces = (block_count + blocks_per_piece - 1) / blocks_per_piece;
    std::atomic<std::size_t> next_piece{0};
    runtime::parallel_ranges(pieces, 2, [&](std::size_t, std::size_t) {
      std::vector<float> piece_scores(blocks_per_piece * kLanes);
      for (std::size_t piece = next_piece.fetch_add(1); piece < pieces; piece = next_piece.fetch_add(1)) {
        const std::size_t begin = piece * blocks_per_piece * kLanes;
        const std::size_t end = std::min(lanes, begin + blocks_per_piece * kLanes);
        // cosine_of of each lane's terms, eight quotients at a time.
        blocks_.cosine(query, query_norm, begin, end, piece_scores.data());
        for (std::size_t position = begin; position < end; ++position) {
          scores[lane_entries_[position]] = piece_scores[position - begin];
        }
      }
    });
  }
  for (std::size_t entry_idx = 0; entry_idx < entries_.size(); ++entry_idx) {
    const Entry& entry = entries_[entry_idx];
    if (entry.lane_position != kNoLane) continue;
    const vectors::CosineTerms terms = vectors::cosine_terms(query, entry.vector);
    scores[entry_idx] = vectors::cosine_of(terms.dot, terms.squares_b, std::sqrt(terms.squares_a));
  }
  return scores;
}

}  // namespace tarnwick::memory
