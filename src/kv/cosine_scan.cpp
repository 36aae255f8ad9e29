#include "cosine_scan.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <vector>

#include "tarnwick/runtime/data_parallel.hpp"
#include "tarnwick/vectors/cosine.hpp"
#include "tarnwick/vectors/row_terms.hpp"
#include "tarnwick/vectors/vector_blocks.hpp"

namespace tarnwick::kv {

namespace {

// Items per claimed share of the pass: a 384-component vector takes a few
// tens of nanoseconds.
constexpr std::size_t kScoreGrain = 256;

constexpr float kDropped = std::numeric_limits<float>::quiet_NaN();
// A score that is not finite leaves its item out, as an unscorable one.
constexpr vectors::CosineGuard kGuard = vectors::CosineGuard::kNaNIfNotFinite;

struct Pending {
  std::size_t position;
  const ItemVector* vector;
};

// Scores items whose vectors are exactly as long as the query, their dot
// products read in place from the items.
void score_full_length(std::span<const float> query, float squares_query, std::span<const Pending> pending,
                       std::span<float> scores) {
  std::vector<const float*> rows(pending.size());
  for (std::size_t slot = 0; slot < pending.size(); ++slot) rows[slot] = pending[slot].vector->components.data();
  std::vector<float> dots(pending.size());
  vectors::row_terms(query, rows, dots.data(), nullptr);
  const float norm_query = std::sqrt(squares_query);
  for (std::size_t slot = 0; slot < pending.size(); ++slot) {
    scores[pending[slot].position] = vectors::cosine_of(dots[slot], pending[slot].vector->squares, norm_query, kGuard);
  }
}

void score_range(std::span<const float> query, float squares_query, std::span<const SharedItem> items,
                 std::size_t begin, std::size_t end, std::span<float> scores) {
  std::vector<Pending> full_length;
  full_length.reserve(end - begin);
  for (std::size_t position = begin; position < end; ++position) {
    const ItemVector& vector = items[position]->vector();
    if (!vector.is_scorable) {
      scores[position] = kDropped;
    } else if (vector.components.size() == query.size()) {
      full_length.push_back(Pending{position, &vector});
    } else {
      // Vectors of another length meet the query over their common start.
      const vectors::CosineTerms terms = vectors::cosine_terms(query, vector.components);
      scores[position] = vectors::cosine_of(terms.dot, terms.squares_b, std::sqrt(terms.squares_a), kGuard);
    }
  }
  score_full_length(query, squares_query, full_length, scores);
}

}  // namespace

std::vector<ScoredItem> best_of(std::span<const float> scores, std::span<const SharedItem> items, std::uint64_t k) {
  std::vector<ScoredItem> candidates;
  candidates.reserve(items.size());
  for (std::size_t position = 0; position < items.size(); ++position) {
    if (!std::isnan(scores[position])) candidates.push_back(ScoredItem{position, scores[position]});
  }
  // The position breaks the last ties, so the partial sort gives the order a
  // stable sort by time and then by score would.
  const auto better = [&items](const ScoredItem& left, const ScoredItem& right) {
    if (left.score != right.score) return left.score > right.score;
    const std::uint64_t left_time = items[left.position]->updated_at_ms();
    const std::uint64_t right_time = items[right.position]->updated_at_ms();
    return left_time != right_time ? left_time > right_time : left.position < right.position;
  };
  const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(k, candidates.size()));
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(kept), candidates.end(),
                    better);
  candidates.resize(kept);
  return candidates;
}

std::vector<ScoredItem> top_by_cosine(std::span<const float> query, std::span<const SharedItem> items, std::uint64_t k) {
  const float squares_query = vectors::squared_norm(query);
  std::vector<float> scores(items.size());
  // Shares are claimed, not assigned: on a busy machine a pool thread that
  // starts late finds the work done by the others (the caller first), rather
  // than holding up the search with a range of its own.
  const std::size_t chunks = (items.size() + kScoreGrain - 1) / kScoreGrain;
  std::atomic<std::size_t> next_chunk{0};
  runtime::parallel_ranges(chunks, 1, [&](std::size_t, std::size_t) {
    for (std::size_t chunk = next_chunk++; chunk < chunks; chunk = next_chunk++) {
      const std::size_t begin = chunk * kScoreGrain;
      score_range(query, squares_query, items, begin, std::min(items.size(), begin + kScoreGrain), scores);
    }
  });
  return best_of(scores, items, k);
}

}  // namespace tarnwick::kv
