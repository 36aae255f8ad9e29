#include "tarnwick/vectors/row_terms.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tarnwick/cpu/features.hpp"

namespace tarnwick::vectors {
namespace {
// Named apart from the block scans' helpers, which share a unity batch with these.
namespace row_kernels {

constexpr std::size_t kLanes = 8;
constexpr std::size_t kWideLanes = 16;
// Groups of eight rows summed together: each group's sums form a chain of
// additions of its own, so one group's additions need not wait for the
// previous addition of the other.
constexpr std::size_t kGroupsAtOnce = 2;

typedef float Lanes __attribute__((vector_size(kLanes * sizeof(float))));
typedef float WideLanes __attribute__((vector_size(kWideLanes * sizeof(float))));

// Sets `out` to lanes of `a` then `b` by index (`a`'s first, then `b`'s),
// in the one form of shuffle both compilers build. The vector goes out
// through a reference: returned by value it would cross an ABI that
// differs with and without AVX.
template <int... kPicks, class V>
__attribute__((always_inline)) inline void pick(const V& a, const V& b, V& out) noexcept {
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

// Sixteen rows of sixteen components in, sixteen columns out: four rounds
// that interleave row r with row r + 8, each a single two-vector shuffle
// with 512-bit registers.
__attribute__((always_inline)) inline void transpose(std::array<WideLanes, kWideLanes>& rows) noexcept {
  constexpr std::size_t kHalf = kWideLanes / 2;
#pragma GCC unroll 4
  for (std::size_t round = 0; round < 4; ++round) {
    std::array<WideLanes, kWideLanes> interleaved;
#pragma GCC unroll 8
    for (std::size_t row = 0; row < kHalf; ++row) {
      pick<0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23>(rows[row], rows[row + kHalf],
                                                                      interleaved[2 * row]);
      pick<8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31>(rows[row], rows[row + kHalf],
                                                                             interleaved[2 * row + 1]);
    }
    rows = interleaved;
  }
}

// The terms of kGroups * kWidth rows (V holds kWidth floats), a lane per
// row: every lane adds its products in index order.
template <class V, std::size_t kWidth, std::size_t kGroups, bool kWithSquares>
__attribute__((always_inline)) inline void group_terms(const float* query, std::size_t width,
                                                       const float* const* rows, float* dots,
                                                       float* squares) noexcept {
  V dot[kGroups] = {};
  V square[kGroups] = {};
  std::size_t component = 0;
  for (; component + kWidth <= width; component += kWidth) {
#pragma GCC unroll 2
    for (std::size_t group = 0; group < kGroups; ++group) {
      std::array<V, kWidth> block;
#pragma GCC unroll 16
      for (std::size_t lane = 0; lane < kWidth; ++lane) {
        std::memcpy(&block[lane], rows[group * kWidth + lane] + component, sizeof(V));
      }
      transpose(block);
#pragma GCC unroll 16
      for (std::size_t offset = 0; offset < kWidth; ++offset) {
        dot[group] += block[offset] * query[component + offset];
        if constexpr (kWithSquares) square[group] += block[offset] * block[offset];
      }
    }
  }
  for (; component < width; ++component) {
    for (std::size_t group = 0; group < kGroups; ++group) {
      V column;
      for (std::size_t lane = 0; lane < kWidth; ++lane) column[lane] = rows[group * kWidth + lane][component];
      dot[group] += column * query[component];
      if constexpr (kWithSquares) square[group] += column * column;
    }
  }
  std::memcpy(dots, dot, sizeof dot);
  if constexpr (kWithSquares) std::memcpy(squares, square, sizeof square);
}

template <class V, std::size_t kWidth, std::size_t kGroups, bool kWithSquares>
__attribute__((always_inline)) inline void terms_body(const float* query, std::size_t width,
                                                      const float* const* rows, std::size_t count, float* dots,
                                                      float* squares) noexcept {
  constexpr std::size_t kAtOnce = kGroups * kWidth;
  std::size_t first = 0;
  for (; first + kAtOnce <= count; first += kAtOnce) {
    group_terms<V, kWidth, kGroups, kWithSquares>(query, width, rows + first, dots + first,
                                                  kWithSquares ? squares + first : nullptr);
  }
  for (; first < count; first += kWidth) {
    // The last rows, with unused lanes repeating the first of them; their
    // sums are dropped.
    const std::size_t used = std::min(kWidth, count - first);
    std::array<const float*, kWidth> lanes;
    lanes.fill(rows[first]);
    std::copy(rows + first, rows + first + used, lanes.begin());
    std::array<float, kWidth> lane_dots;
    std::array<float, kWidth> lane_squares;
    group_terms<V, kWidth, 1, kWithSquares>(query, width, lanes.data(), lane_dots.data(), lane_squares.data());
    std::copy_n(lane_dots.begin(), used, dots + first);
    if constexpr (kWithSquares) std::copy_n(lane_squares.begin(), used, squares + first);
  }
}

template <class V, std::size_t kWidth, std::size_t kGroups>
__attribute__((always_inline)) inline void terms_either(const float* query, std::size_t width,
                                                        const float* const* rows, std::size_t count, float* dots,
                                                        float* squares) noexcept {
  if (squares != nullptr) return terms_body<V, kWidth, kGroups, true>(query, width, rows, count, dots, squares);
  terms_body<V, kWidth, kGroups, false>(query, width, rows, count, dots, squares);
}

// Built for the baseline instruction set, AVX2 and AVX-512 (the same bits
// from each: only how many rows share a register differs).
void terms_any(const float* query, std::size_t width, const float* const* rows, std::size_t count, float* dots,
               float* squares) noexcept {
  terms_either<Lanes, kLanes, kGroupsAtOnce>(query, width, rows, count, dots, squares);
}

__attribute__((target("avx2"))) void terms_avx2(const float* query, std::size_t width, const float* const* rows,
                                                std::size_t count, float* dots, float* squares) noexcept {
  terms_either<Lanes, kLanes, kGroupsAtOnce>(query, width, rows, count, dots, squares);
}

__attribute__((target("avx512f"))) void terms_avx512(const float* query, std::size_t width,
                                                     const float* const* rows, std::size_t count, float* dots,
                                                     float* squares) noexcept {
  terms_either<WideLanes, kWideLanes, 1>(query, width, rows, count, dots, squares);
}

using TermsFunction = void (*)(const float*, std::size_t, const float* const*, std::size_t, float*, float*) noexcept;

// Chosen at the first call rather than by an ifunc, whose resolver would run
// before a sanitizer's runtime is up.
TermsFunction fastest_terms() noexcept {
  if (cpu::features().avx512f) return &terms_avx512;
  return cpu::features().avx2 ? &terms_avx2 : &terms_any;
}

}  // namespace row_kernels
}  // namespace

void row_terms(std::span<const float> query, std::span<const float* const> rows, float* dots,
               float* squares) noexcept {
  static const row_kernels::TermsFunction terms = row_kernels::fastest_terms();
  if (rows.empty()) return;
  terms(query.data(), query.size(), rows.data(), rows.size(), dots, squares);
}

}  // namespace tarnwick::vectors
