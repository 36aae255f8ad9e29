#include "tarnwick/vectors/row_dots.hpp"

#include <immintrin.h>

#include <cstddef>

namespace tarnwick::vectors {

namespace {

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

}  // namespace

void dot_eight(std::span<const float> query, const float* const* vectors, float* dots) noexcept {
  (has_avx2() ? dot_eight_avx2 : dot_eight_baseline)(query, vectors, dots);
}

void dot_thirty_two(std::span<const float> query, const float* const* vectors, float* dots) noexcept {
  if (has_avx2()) return dot_thirty_two_avx2(query, vectors, dots);
  for (std::size_t group = 0; group < 4; ++group) dot_eight_baseline(query, vectors + group * 8, dots + group * 8);
}

}  // namespace tarnwick::vectors
