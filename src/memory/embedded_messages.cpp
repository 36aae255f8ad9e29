#include "embedded_messages.hpp"

#include <algorithm>
#include <cmath>

#include "tarnwick/vectors/cosine.hpp"

namespace tarnwick::memory {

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
    std::vector<float> dots(lane_entries_.size());
    std::vector<float> squares(lane_entries_.size());
    blocks_.terms(query, 0, lane_entries_.size(), dots.data(), squares.data());
    for (std::size_t position = 0; position < lane_entries_.size(); ++position) {
      scores[lane_entries_[position]] = vectors::cosine_of(dots[position], squares[position], query_norm);
    }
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
