// The four strips of a group as the four lanes of one AVX2 vector, in the
// order of the AVX-512 steps (strip_steps_avx512.cpp): lane q holds strip
// q's column, and the differences the strips leave at their bottoms move
// down one lane a step, the top lane taking the group's own top row.
#include "strip_steps.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#include <algorithm>

namespace tarnwick::evaluation::detail {
namespace {

struct Lanes {
  __m256i plus;       // each strip's vertical differences (see strip_steps.cpp)
  __m256i minus;
  __m256i out_plus;   // the difference each strip left at its bottom in the step before: 0 or 1 per lane
  __m256i out_minus;
};

// a | ~b, which AVX2 spells with an exclusive or against all ones.
__attribute__((target("avx2"), always_inline)) inline __m256i or_not(__m256i a, __m256i b) {
  return _mm256_or_si256(a, _mm256_xor_si256(b, _mm256_set1_epi64x(-1)));
}

// The lanes moved down by one, lane 0 taking `top`.
__attribute__((target("avx2"), always_inline)) inline __m256i moved_down(__m256i lanes, long long top) {
  return _mm256_blend_epi32(_mm256_permute4x64_epi64(lanes, 0x90), _mm256_set1_epi64x(top), 0x03);
}

// Step t: lane q advances column t - q. kEntering: the first steps, while
// the lower lanes have not reached the first column and keep their columns
// as they are. kPartial: the group's last strip ends above its word's top bit.
template <bool kEntering, bool kPartial>
__attribute__((target("avx2"), always_inline)) inline void step(Lanes& lanes, GroupPass pass, std::size_t t,
                                                                __m256i bottom_bits) {
  const __m256i one = _mm256_set1_epi64x(1);
  const __m256i lane_numbers = _mm256_set_epi64x(3, 2, 1, 0);
  const auto bottom_lane = static_cast<int>(pass.strips - 1);

  // Lane q's column is t - q, whose entry lies at columns - t + q. Four
  // loads rather than a gather, which some processors run slowly.
  const std::uint32_t* rows = pass.reversed_entries + static_cast<std::ptrdiff_t>(pass.columns) - static_cast<std::ptrdiff_t>(t);
  const auto* masks = reinterpret_cast<const long long*>(pass.masks);
  const __m256i match = _mm256_set_epi64x(masks[rows[3] + 3], masks[rows[2] + 2], masks[rows[1] + 1], masks[rows[0]]);
  const std::uint8_t top = pass.crossing[t];
  const __m256i in_plus = moved_down(lanes.out_plus, top & 1);
  const __m256i in_minus = moved_down(lanes.out_minus, top >> 1);

  const __m256i vertical = _mm256_or_si256(match, lanes.minus);
  const __m256i entering = _mm256_or_si256(match, in_minus);
  const __m256i sum = _mm256_add_epi64(_mm256_and_si256(entering, lanes.plus), lanes.plus);
  const __m256i diagonal = _mm256_or_si256(_mm256_xor_si256(sum, lanes.plus), entering);
  const __m256i plus = or_not(lanes.minus, _mm256_or_si256(diagonal, lanes.plus));
  const __m256i minus = _mm256_and_si256(lanes.plus, diagonal);
  if constexpr (kPartial) {
    lanes.out_plus = _mm256_and_si256(_mm256_srlv_epi64(plus, bottom_bits), one);
    lanes.out_minus = _mm256_and_si256(_mm256_srlv_epi64(minus, bottom_bits), one);
  } else {
    lanes.out_plus = _mm256_srli_epi64(plus, 63);
    lanes.out_minus = _mm256_srli_epi64(minus, 63);
  }
  const __m256i shifted_plus = _mm256_or_si256(_mm256_slli_epi64(plus, 1), in_plus);
  const __m256i shifted_minus = _mm256_or_si256(_mm256_slli_epi64(minus, 1), in_minus);
  const __m256i next_plus = or_not(shifted_minus, _mm256_or_si256(vertical, shifted_plus));
  const __m256i next_minus = _mm256_and_si256(shifted_plus, vertical);

  bool is_stored = true;
  if constexpr (kEntering) {
    // Lanes 0 to t - first have reached the first column.
    const auto reached_lanes = static_cast<long long>(t - pass.first + 1);
    const __m256i reached = _mm256_cmpgt_epi64(_mm256_set1_epi64x(reached_lanes), lane_numbers);
    lanes.plus = _mm256_blendv_epi8(lanes.plus, next_plus, reached);
    lanes.minus = _mm256_blendv_epi8(lanes.minus, next_minus, reached);
    is_stored = bottom_lane < reached_lanes;
  } else {
    lanes.plus = next_plus;
    lanes.minus = next_minus;
  }
  // The bottom lane's difference goes to its column, t - bottom_lane.
  const __m256i code = _mm256_or_si256(lanes.out_plus, _mm256_add_epi64(lanes.out_minus, lanes.out_minus));
  const int bottom_code = _mm256_cvtsi256_si32(_mm256_permutevar8x32_epi32(code, _mm256_set1_epi32(2 * bottom_lane)));
  if (is_stored) pass.crossing[t - static_cast<std::size_t>(bottom_lane)] = static_cast<std::uint8_t>(bottom_code);
}

template <bool kPartial>
__attribute__((target("avx2"))) void run_lanes(const GroupPass pass, WorkMeter& meter) {
  const auto bottom_lane = static_cast<unsigned>(pass.strips - 1);
  const __m256i lane_numbers = _mm256_set_epi64x(3, 2, 1, 0);
  const __m256i bottom_bits = _mm256_blendv_epi8(_mm256_set1_epi64x(63), _mm256_set1_epi64x(pass.bottom_bit),
                                                 _mm256_cmpeq_epi64(lane_numbers, _mm256_set1_epi64x(bottom_lane)));
  Lanes lanes{_mm256_set1_epi64x(-1), _mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
  const std::size_t end = pass.last + bottom_lane;
  std::size_t t = pass.first;
  for (; t <= end && t < pass.first + bottom_lane; ++t) step<true, kPartial>(lanes, pass, t, bottom_bits);
  constexpr std::size_t kColumnsPerCheck = kStepsPerCheck / Avx2Steps::kStrips;
  while (t <= end) {
    const std::size_t stop = std::min(end, t + kColumnsPerCheck - 1);
    meter.add((stop + 1 - t) * Avx2Steps::kStrips);
    for (; t <= stop; ++t) step<false, kPartial>(lanes, pass, t, bottom_bits);
  }
}

}  // namespace

void Avx2Steps::run(const GroupPass& pass, WorkMeter& meter) {
  if (pass.bottom_bit == kWordBits - 1) return run_lanes<false>(pass, meter);
  run_lanes<true>(pass, meter);
}

}  // namespace tarnwick::evaluation::detail

#endif
