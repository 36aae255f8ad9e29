#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "kernels.hpp"

namespace tarnwick::stores::hnsw::kernels {
namespace {

// Sets `out` to lanes of `a` then `b` by index (0-7: a's, 8-15: b's), in
// the one form of shuffle both compilers build. The vector goes out through
// a reference: returned by value it would cross an ABI that differs with
// and without AVX.
template <int... kPicks>
__attribute__((always_inline)) inline void pick(const Lanes& a, const Lanes& b, Lanes& out) noexcept {
  out = __builtin_shufflevector(a, b, kPicks...);
}

// Eight rows of eight components in, eight columns out: columns[j][lane]
// is rows[lane][j]. Three rounds of two-vector shuffles.
__attribute__((always_inline)) inline void transpose(std::array<Lanes, kLanes>& rows) noexcept {
  std::array<Lanes, kLanes> interleaved;
#pragma GCC unroll 4
  for (std::size_t pair = 0; pair < kLanes; pair += 2) {
    pick<0, 8, 1, 9, 4, 12, 5, 13>(rows[pair], rows[pair + 1], interleaved[pair]);
    pick<2, 10, 3, 11, 6, 14, 7, 15>(rows[pair], rows[pair + 1], interleaved[pair + 1]);
  }
  // quads[q] holds components q and q + 4 of four rows: rows 0-3 for q < 4.
  std::array<Lanes, kLanes> quads;
#pragma GCC unroll 2
  for (std::size_t half = 0; half < 2; ++half) {
    const std::size_t in = 4 * half;
    pick<0, 1, 8, 9, 4, 5, 12, 13>(interleaved[in], interleaved[in + 2], quads[in + 0]);
    pick<2, 3, 10, 11, 6, 7, 14, 15>(interleaved[in], interleaved[in + 2], quads[in + 1]);
    pick<0, 1, 8, 9, 4, 5, 12, 13>(interleaved[in + 1], interleaved[in + 3], quads[in + 2]);
    pick<2, 3, 10, 11, 6, 7, 14, 15>(interleaved[in + 1], interleaved[in + 3], quads[in + 3]);
  }
#pragma GCC unroll 4
  for (std::size_t component = 0; component < 4; ++component) {
    pick<0, 1, 2, 3, 8, 9, 10, 11>(quads[component], quads[component + 4], rows[component]);
    pick<4, 5, 6, 7, 12, 13, 14, 15>(quads[component], quads[component + 4], rows[component + 4]);
  }
}

// The distances of up to kSideBySide vectors to `query` over their first
// `common` components, each exactly as distance_over gives it: every vector
// has a lane of its own, and each lane adds its products in index order, so
// the bits are the scalar formula's. The lanes' chains of additions overlap
// instead of running one after another.
// REQUIRES: 1 <= rows.size() == out.size() <= kSideBySide; every row and the
// query hold at least `common` components.
__attribute__((always_inline)) inline void side_by_side_body(const float* query, std::span<const float* const> rows,
                                                             std::size_t common, std::span<float> out) noexcept {
  static_assert(kSideBySide == kLanes);
  std::array<const float*, kSideBySide> lanes;
  lanes.fill(rows.front());  // unused lanes repeat the first row; their sums are dropped
  std::copy(rows.begin(), rows.end(), lanes.begin());
  Lanes dots = {};
  Lanes squares = {};
  float query_squares = 0.0f;
  const auto add_component = [&](const Lanes& column, float query_value) __attribute__((always_inline)) {
    query_squares += query_value * query_value;
    dots += column * query_value;
    squares += column * column;
  };
  std::size_t component = 0;
  for (; component + kLanes <= common; component += kLanes) {
    std::array<Lanes, kLanes> block;
#pragma GCC unroll 8
    for (std::size_t lane = 0; lane < kLanes; ++lane) std::memcpy(&block[lane], lanes[lane] + component, sizeof(Lanes));
    transpose(block);
#pragma GCC unroll 8
    for (std::size_t offset = 0; offset < kLanes; ++offset) add_component(block[offset], query[component + offset]);
  }
  for (; component < common; ++component) {
    Lanes column;
    for (std::size_t lane = 0; lane < kLanes; ++lane) column[lane] = lanes[lane][component];
    add_component(column, query[component]);
  }
  for (std::size_t lane = 0; lane < out.size(); ++lane) {
    out[lane] = 1.0f - dots[lane] / std::max(std::sqrt(query_squares) * std::sqrt(squares[lane]), kSmallestNormProduct);
  }
}

void side_by_side_distances(const float* query, std::span<const float* const> rows, std::size_t common,
                            std::span<float> out) noexcept {
  side_by_side_body(query, rows, common, out);
}

__attribute__((target("avx2"))) void side_by_side_distances_avx2(const float* query,
                                                                 std::span<const float* const> rows,
                                                                 std::size_t common, std::span<float> out) noexcept {
  side_by_side_body(query, rows, common, out);
}

}  // namespace

SideBySideFunction fastest_side_by_side() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? &side_by_side_distances_avx2 : &side_by_side_distances;
}

}  // namespace tarnwick::stores::hnsw::kernels
