#include "scan_snapshot.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>

#include "tarnwick/runtime/data_parallel.hpp"
#include "tarnwick/vectors/cosine.hpp"

namespace tarnwick::kv {

namespace {

// Items decoded per share of the layout's first pass.
constexpr std::size_t kDecodeGrain = 256;
// Vectors per claimed share of a pass: a whole number of blocks.
constexpr std::size_t kVectorsPerShare = 16 * vectors::VectorBlocks::kLanes;

constexpr float kLeftOut = std::numeric_limits<float>::quiet_NaN();

}  // namespace

ScanSnapshot::ScanSnapshot(std::vector<SharedItem> items)
    : items_(std::move(items)) {
  // Decoding a value's vector is the costly part of a first look at an item.
  runtime::parallel_ranges(items_.size(), kDecodeGrain, [&](std::size_t begin, std::size_t end) {
    for (std::size_t position = begin; position < end; ++position) items_[position]->vector();
  });
  std::map<std::size_t, std::size_t> group_of_length;
  for (std::size_t position = 0; position < items_.size(); ++position) {
    const ItemVector& vector = items_[position]->vector();
    if (!vector.is_scorable) continue;
    const std::size_t length = vector.components.size();
    const auto [found, is_new] = group_of_length.try_emplace(length, groups_.size());
    if (is_new) groups_.push_back(Group{vectors::VectorBlocks(length), {}});
    Group& group = groups_[found->second];
    group.vectors.push_back(vector.components);
    group.positions.push_back(position);
  }
  for (std::size_t group = 0; group < groups_.size(); ++group) {
    const std::size_t count = groups_[group].positions.size();
    for (std::size_t begin = 0; begin < count; begin += kVectorsPerShare) {
      shares_.push_back(Share{group, begin, std::min(count, begin + kVectorsPerShare)});
    }
  }
}

void ScanSnapshot::score_share(const Share& share, std::span<const float> query,
                               std::span<const float> query_squares, std::span<float> scores) const {
  const Group& group = groups_[share.group];
  float dots[kVectorsPerShare];
  float squares[kVectorsPerShare];
  // Over a shorter query the terms cover the vectors' prefixes alone.
  group.vectors.terms(query, share.begin, share.end, dots, squares);
  const float norm_query = std::sqrt(query_squares[std::min(group.vectors.width(), query.size())]);
  for (std::size_t index = share.begin; index < share.end; ++index) {
    const std::size_t slot = index - share.begin;
    scores[group.positions[index]] =
        vectors::cosine_of(dots[slot], squares[slot], norm_query, vectors::CosineGuard::kNaNIfNotFinite);
  }
}

std::vector<ScoredItem> ScanSnapshot::top(std::span<const float> query, std::uint64_t k) const {
  // query_squares[n]: the sum of the first n squares, in index order.
  std::vector<float> query_squares(query.size() + 1, 0.0f);
  for (std::size_t component = 0; component < query.size(); ++component) {
    query_squares[component + 1] = query_squares[component] + query[component] * query[component];
  }
  std::vector<float> scores(items_.size(), kLeftOut);
  // Shares are claimed, not assigned: on a busy machine a pool thread that
  // starts late finds the work done by the others (the caller first), rather
  // than holding up the search with a range of its own.
  std::atomic<std::size_t> next_share{0};
  runtime::parallel_ranges(shares_.size(), 1, [&](std::size_t, std::size_t) {
    for (std::size_t share = next_share++; share < shares_.size(); share = next_share++) {
      score_share(shares_[share], query, query_squares, scores);
    }
  });
  return best_of(scores, items_, k);
}

}  // namespace tarnwick::kv
