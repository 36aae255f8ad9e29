#include "embedded_messages.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tarnwick::memory {

namespace {

using Lanes = float __attribute__((vector_size(32)));
static_assert(sizeof(Lanes) == 8 * sizeof(float));

// Σ over the first `length` components, in order.
float dot_in_order(const float* left, const float* right, std::size_t length) {
  float sum = 0.0F;
  for (std::size_t component = 0; component < length; ++component) sum += left[component] * right[component];
  return sum;
}

float cosine(float dot, float query_squared, float entry_squared, std::size_t length) {
  if (length == 0 || query_squared == 0.0F || entry_squared == 0.0F) return 0.0F;
  return dot / (std::sqrt(entry_squared) * std::sqrt(query_squared));
}

// Scores `group` blocks starting at `blocks` over the first `length`
// components: dot products into `dots` (and Σe² into `squares` when asked),
// eight lanes per block. Each lane sums in component order.
template <std::size_t kGroup, bool kWithSquares>
[[gnu::always_inline]] inline void score_group(const float* blocks, std::size_t stride, std::size_t length,
                                               const float* query, float* dots, float* squares) {
  Lanes dot[kGroup] = {};
  Lanes square[kGroup] = {};
  for (std::size_t component = 0; component < length; ++component) {
    const Lanes query_lanes = Lanes{} + query[component];
    for (std::size_t member = 0; member < kGroup; ++member) {
      Lanes values;
      std::memcpy(&values, blocks + member * stride + component * 8, sizeof(values));
      dot[member] += query_lanes * values;
      if constexpr (kWithSquares) square[member] += values * values;
    }
  }
  for (std::size_t member = 0; member < kGroup; ++member) {
    std::memcpy(dots + member * 8, &dot[member], sizeof(Lanes));
    if constexpr (kWithSquares) std::memcpy(squares + member * 8, &square[member], sizeof(Lanes));
  }
}

template <bool kWithSquares>
[[gnu::always_inline]] inline void score_all_blocks(const float* blocks, std::size_t block_count,
                                                    std::size_t block_length, std::size_t length,
                                                    const float* query, float* dots, float* squares) {
  // Four blocks at once: independent sums keep the adder busy.
  constexpr std::size_t kGroup = 4;
  const std::size_t stride = block_length * 8;
  std::size_t block_idx = 0;
  for (; block_idx + kGroup <= block_count; block_idx += kGroup) {
    score_group<kGroup, kWithSquares>(blocks + block_idx * stride, stride, length, query, dots + block_idx * 8,
                                      squares + block_idx * 8);
  }
  for (; block_idx < block_count; ++block_idx) {
    score_group<1, kWithSquares>(blocks + block_idx * stride, stride, length, query, dots + block_idx * 8,
                                 squares + block_idx * 8);
  }
}

// The kernel, built for AVX2 and for the baseline instruction set, chosen
// when the program loads.
[[gnu::target_clones("avx2", "default")]] void score_blocks(const float* blocks, std::size_t block_count,
                                                           std::size_t block_length, std::size_t length,
                                                           const float* query, float* dots, float* squares) {
  if (squares == nullptr) {
    score_all_blocks<false>(blocks, block_count, block_length, length, query, dots, dots);
  } else {
    score_all_blocks<true>(blocks, block_count, block_length, length, query, dots, squares);
  }
}

}  // namespace

void EmbeddedMessages::add(core::Message message, core::Embedding vector) {
  Entry entry;
  entry.message = std::move(message);
  entry.norm_squared = dot_in_order(vector.data(), vector.data(), vector.size());
  if (!has_common_length_) {
    has_common_length_ = true;
    common_length_ = vector.size();
  }
  if (vector.size() == common_length_) {
    const std::size_t position = lane_entries_.size();
    if (position % kLanes == 0) blocks_.resize(blocks_.size() + common_length_ * kLanes, 0.0F);
    float* block = blocks_.data() + (position / kLanes) * common_length_ * kLanes;
    for (std::size_t component = 0; component < common_length_; ++component) {
      block[component * kLanes + position % kLanes] = vector[component];
    }
    entry.lane_position = position;
    lane_entries_.push_back(entries_.size());
  } else {
    entry.vector = std::move(vector);
  }
  entries_.push_back(std::move(entry));
}

void EmbeddedMessages::clear() {
  entries_.clear();
  has_common_length_ = false;
  common_length_ = 0;
  blocks_.clear();
  lane_entries_.clear();
}

std::vector<float> EmbeddedMessages::scores(std::span<const float> query) const {
  // Σq² over each prefix, in order: the query's norm for every n.
  std::vector<float> query_squared(query.size() + 1, 0.0F);
  for (std::size_t component = 0; component < query.size(); ++component) {
    query_squared[component + 1] = query_squared[component] + query[component] * query[component];
  }
  std::vector<float> scores(entries_.size(), 0.0F);
  if (!lane_entries_.empty()) {
    const std::size_t length = std::min(query.size(), common_length_);
    const bool is_whole = length == common_length_;  // Σe² known from add
    const std::size_t block_count = (lane_entries_.size() + kLanes - 1) / kLanes;
    std::vector<float> dots(block_count * kLanes);
    std::vector<float> squares(is_whole ? 0 : block_count * kLanes);
    score_blocks(blocks_.data(), block_count, common_length_, length, query.data(), dots.data(),
                 is_whole ? nullptr : squares.data());
    for (std::size_t position = 0; position < lane_entries_.size(); ++position) {
      const std::size_t entry_idx = lane_entries_[position];
      const float entry_squared = is_whole ? entries_[entry_idx].norm_squared : squares[position];
      scores[entry_idx] = cosine(dots[position], query_squared[length], entry_squared, length);
    }
  }
  for (std::size_t entry_idx = 0; entry_idx < entries_.size(); ++entry_idx) {
    const Entry& entry = entries_[entry_idx];
    if (entry.lane_position != kNoLane) continue;
    const std::size_t length = std::min(query.size(), entry.vector.size());
    const float entry_squared = length == entry.vector.size()
                                    ? entry.norm_squared
                                    : dot_in_order(entry.vector.data(), entry.vector.data(), length);
    scores[entry_idx] =
        cosine(dot_in_order(query.data(), entry.vector.data(), length), query_squared[length], entry_squared, length);
  }
  return scores;
}

}  // namespace tarnwick::memory
