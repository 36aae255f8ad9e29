#include "cosine_scan.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tarnwick/core/embeddings.hpp"
#include "tarnwick/runtime/data_parallel.hpp"

namespace tarnwick::kv {

namespace {

// Items per share of the pass: a 384-component vector takes about a
// hundred nanoseconds.
constexpr std::size_t kScoreGrain = 256;
// Items whose dot products run side by side: independent sums hide the
// latency of each addition, while each sum still adds in index order.
constexpr std::size_t kLanes = 8;

constexpr float kDropped = std::numeric_limits<float>::quiet_NaN();

float sum_of_squares(std::span<const float> values) noexcept {
  float sum = 0.0f;
  for (const float value : values) sum += value * value;
  return sum;
}

float cosine_of(float dot, float squares_item, float squares_query) noexcept {
  const float denominator = std::sqrt(squares_item) * std::sqrt(squares_query);
  if (denominator == 0.0f) return 0.0f;
  const float score = dot / denominator;
  return std::isfinite(score) ? score : kDropped;
}

// Scores items whose vectors are exactly as long as the query, kLanes at a time.
void score_full_length(std::span<const float> query, float squares_query, std::span<const SharedItem> items,
                       std::span<const std::size_t> positions, std::span<float> scores) {
  std::size_t done = 0;
  for (; done + kLanes <= positions.size(); done += kLanes) {
    const float* lanes[kLanes];
    for (std::size_t lane = 0; lane < kLanes; ++lane) lanes[lane] = items[positions[done + lane]]->vector().components.data();
    float dots[kLanes] = {};
    for (std::size_t component_idx = 0; component_idx < query.size(); ++component_idx) {
      const float component = query[component_idx];
      for (std::size_t lane = 0; lane < kLanes; ++lane) dots[lane] += component * lanes[lane][component_idx];
    }
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      const std::size_t position = positions[done + lane];
      scores[position] = cosine_of(dots[lane], items[position]->vector().squares, squares_query);
    }
  }
  for (; done < positions.size(); ++done) {
    const std::size_t position = positions[done];
    const ItemVector& vector = items[position]->vector();
    const core::CosineTerms terms = core::cosine_terms(query, vector.components);
    scores[position] = cosine_of(terms.dot, vector.squares, squares_query);
  }
}

void score_range(std::span<const float> query, float squares_query, std::span<const SharedItem> items,
                 std::size_t begin, std::size_t end, std::span<float> scores) {
  std::vector<std::size_t> full_length;
  full_length.reserve(end - begin);
  for (std::size_t position = begin; position < end; ++position) {
    const ItemVector& vector = items[position]->vector();
    if (!vector.is_scorable) {
      scores[position] = kDropped;
    } else if (vector.components.size() == query.size()) {
      full_length.push_back(position);
    } else {
      // Vectors of another length meet the query over their common start.
      const core::CosineTerms terms = core::cosine_terms(query, vector.components);
      scores[position] = cosine_of(terms.dot, terms.squares_b, terms.squares_a);
    }
  }
  score_full_length(query, squares_query, items, full_length, scores);
}

}  // namespace

std::vector<ScoredItem> top_by_cosine(std::span<const float> query, std::span<const SharedItem> items, std::uint64_t k) {
  const float squares_query = sum_of_squares(query);
  std::vector<float> scores(items.size());
  runtime::parallel_ranges(items.size(), kScoreGrain, [&](std::size_t begin, std::size_t end) {
    score_range(query, squares_query, items, begin, end, scores);
  });
  std::vector<ScoredItem> candidates;
  candidates.reserve(items.size());
  for (std::size_t position = 0; position < items.size(); ++position) {
    if (!std::isnan(scores[position])) candidates.push_back(ScoredItem{position, scores[position]});
  }
  // Position breaks ties, so the partial sort keeps the order a stable sort would.
  const auto better = [](const ScoredItem& left, const ScoredItem& right) {
    return left.score != right.score ? left.score > right.score : left.position < right.position;
  };
  const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(k, candidates.size()));
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(kept), candidates.end(), better);
  candidates.resize(kept);
  return candidates;
}

}  // namespace tarnwick::kv
