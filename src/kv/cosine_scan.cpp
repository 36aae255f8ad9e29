#include "cosine_scan.hpp"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "tarnwick/core/embeddings.hpp"
#include "tarnwick/runtime/data_parallel.hpp"
#include "tarnwick/vectors/vector_blocks.hpp"

namespace tarnwick::kv {

namespace {

// Items per claimed share of the pass: a 384-component vector takes a few
// tens of nanoseconds.
constexpr std::size_t kScoreGrain = 256;
// Items whose dot products run side by side: independent sums hide the
// latency of each addition, while each sum still adds in index order.
constexpr std::size_t kLanes = 8;

constexpr float kDropped = std::numeric_limits<float>::quiet_NaN();

// The dot products of the query with eight vectors of its length, side by
// side: eight independent sums hide each addition's latency, while each sum
// still adds in index order (so the bits are the scalar loop's).
void dot_eight_baseline(std::span<const float> query, const float* const* vectors, float* dots) noexcept {
  const float *v0 = vectors[0], *v1 = vectors[1], *v2 = vectors[2], *v3 = vectors[3];
  const float *v4 = vectors[4], *v5 = vectors[5], *v6 = vectors[6], *v7 = vectors[7];
  float d0 = 0, d1 = 0, d2 = 0, d3 = 0, d4 = 0, d5 = 0, d6 = 0, d7 = 0;
  for (std::size_t index = 0; index < query.size(); ++index) {
    const float component = query[index];
    d0 += component * v0[index];
    d1 += component * v1[index];
    d2 += component * v2[index];
    d3 += component * v3[index];
    d4 += component * v4[index];
    d5 += component * v5[index];
    d6 += component * v6[index];
    d7 += component * v7[index];
  }
  dots[0] = d0, dots[1] = d1, dots[2] = d2, dots[3] = d3, dots[4] = d4, dots[5] = d5, dots[6] = d6, dots[7] = d7;
}

// The same with AVX2 for `kGroups` groups of eight vectors: eight components
// of a group's vectors are loaded as eight rows and transposed, so that one
// register holds component d of every vector of the group; lane l then adds
// q[d] * v_l[d] in index order, a product and a sum separately rounded (no
// fused multiply-add), as the scalar loop does. Each lane's sums form one
// chain of dependent additions, so the groups are interleaved to keep several
// chains in flight.
template <std::size_t kGroups>
__attribute__((target("avx2"), always_inline)) inline void dot_groups_avx2(std::span<const float> query,
                                                                           const float* const* vectors, float* dots) {
  __m256 sums[kGroups];
  for (std::size_t group = 0; group < kGroups; ++group) sums[group] = _mm256_setzero_ps();
  std::size_t index = 0;
  for (; index + 8 <= query.size(); index += 8) {
    __m256 columns[kGroups][8];
    for (std::size_t group = 0; group < kGroups; ++group) {
      const float* const* rows = vectors + group * 8;
      const __m256 r0 = _mm256_loadu_ps(rows[0] + index), r1 = _mm256_loadu_ps(rows[1] + index);
      const __m256 r2 = _mm256_loadu_ps(rows[2] + index), r3 = _mm256_loadu_ps(rows[3] + index);
      const __m256 r4 = _mm256_loadu_ps(rows[4] + index), r5 = _mm256_loadu_ps(rows[5] + index);
      const __m256 r6 = _mm256_loadu_ps(rows[6] + index), r7 = _mm256_loadu_ps(rows[7] + index);
      const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
      const __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
      const __m256 t4 = _mm256_unpacklo_ps(r4, r5), t5 = _mm256_unpackhi_ps(r4, r5);
      const __m256 t6 = _mm256_unpacklo_ps(r6, r7), t7 = _mm256_unpackhi_ps(r6, r7);
      const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
      const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
      const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
      const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
      // columns[group][k] holds component index + k of the group's vectors.
      columns[group][0] = _mm256_permute2f128_ps(u0, u4, 0x20);
      columns[group][1] = _mm256_permute2f128_ps(u1, u5, 0x20);
      columns[group][2] = _mm256_permute2f128_ps(u2, u6, 0x20);
      columns[group][3] = _mm256_permute2f128_ps(u3, u7, 0x20);
      columns[group][4] = _mm256_permute2f128_ps(u0, u4, 0x31);
      columns[group][5] = _mm256_permute2f128_ps(u1, u5, 0x31);
      columns[group][6] = _mm256_permute2f128_ps(u2, u6, 0x31);
      columns[group][7] = _mm256_permute2f128_ps(u3, u7, 0x31);
    }
    for (std::size_t offset = 0; offset < 8; ++offset) {
      const __m256 component = _mm256_set1_ps(query[index + offset]);
      for (std::size_t group = 0; group < kGroups; ++group) {
        sums[group] = _mm256_add_ps(sums[group], _mm256_mul_ps(component, columns[group][offset]));
      }
    }
  }
  for (std::size_t group = 0; group < kGroups; ++group) {
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, sums[group]);
    for (std::size_t tail = index; tail < query.size(); ++tail) {
      for (std::size_t lane = 0; lane < 8; ++lane) lanes[lane] += query[tail] * vectors[group * 8 + lane][tail];
    }
    for (std::size_t lane = 0; lane < 8; ++lane) dots[group * 8 + lane] = lanes[lane];
  }
}

__attribute__((target("avx2"))) void dot_eight_avx2(std::span<const float> query, const float* const* vectors,
                                                    float* dots) noexcept {
  dot_groups_avx2<1>(query, vectors, dots);
}

__attribute__((target("avx2"))) void dot_thirty_two_avx2(std::span<const float> query, const float* const* vectors,
                                                         float* dots) noexcept {
  dot_groups_avx2<4>(query, vectors, dots);
}

bool has_avx2() noexcept {
  // Asked at the first scan rather than by an ifunc, whose resolver would run
  // before a sanitizer's runtime is up.
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

void dot_eight(std::span<const float> query, const float* const* vectors, float* dots) noexcept {
  (has_avx2() ? dot_eight_avx2 : dot_eight_baseline)(query, vectors, dots);
}

// Thirty-two vectors: four groups of eight.
void dot_thirty_two(std::span<const float> query, const float* const* vectors, float* dots) noexcept {
  if (has_avx2()) return dot_thirty_two_avx2(query, vectors, dots);
  for (std::size_t group = 0; group < 4; ++group) dot_eight_baseline(query, vectors + group * 8, dots + group * 8);
}

struct Pending {
  std::size_t position;
  const ItemVector* vector;
};

// Scores items whose vectors are exactly as long as the query, thirty-two
// and then eight at a time.
void score_full_length(std::span<const float> query, float squares_query, std::span<const Pending> pending,
                       std::span<float> scores) {
  std::size_t done = 0;
  const auto score_block = [&](std::size_t count, auto&& dot) {
    const float* vectors[4 * kLanes];
    for (std::size_t slot = 0; slot < count; ++slot) vectors[slot] = pending[done + slot].vector->components.data();
    float dots[4 * kLanes];
    dot(query, vectors, dots);
    for (std::size_t slot = 0; slot < count; ++slot) {
      scores[pending[done + slot].position] = cosine_of(dots[slot], pending[done + slot].vector->squares, squares_query);
    }
    done += count;
  };
  while (done + 4 * kLanes <= pending.size()) score_block(4 * kLanes, dot_thirty_two);
  while (done + kLanes <= pending.size()) score_block(kLanes, dot_eight);
  for (; done < pending.size(); ++done) {
    const core::CosineTerms terms = core::cosine_terms(query, pending[done].vector->components);
    scores[pending[done].position] = cosine_of(terms.dot, pending[done].vector->squares, squares_query);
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
      const core::CosineTerms terms = core::cosine_terms(query, vector.components);
      scores[position] = cosine_of(terms.dot, terms.squares_b, terms.squares_a);
    }
  }
  score_full_length(query, squares_query, full_length, scores);
}

}  // namespace

float cosine_of(float dot, float squares_item, float squares_query) noexcept {
  const float denominator = std::sqrt(squares_item) * std::sqrt(squares_query);
  if (denominator == 0.0f) return 0.0f;
  const float score = dot / denominator;
  return std::isfinite(score) ? score : kDropped;
}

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
