// The eight strips of a group as the eight lanes of one vector: lane q holds
// strip q's column, and the differences the strips leave at their bottoms
// move down one lane a step (the top lane taking the group's own top row),
// which is the same diagonal order as the portable steps, one vector wide.
#include "strip_steps.hpp"

#if defined(__x86_64__)

// GCC 12 warns of an uninitialised value inside its own AVX-512 header (the
// self-initialised result of _mm512_undefined_epi32, its bug 105593): not
// for the header's lines, which the intrinsics below bring in.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#else
#include <immintrin.h>
#endif

#include <algorithm>

namespace tarnwick::evaluation::detail {
namespace {

// vpternlogq's truth tables are written over these patterns of its operands.
constexpr int kFirst = 0xF0;
constexpr int kSecond = 0xCC;
constexpr int kThird = 0xAA;

struct Lanes {
  __m512i plus;       // each strip's vertical differences (see strip_steps.cpp)
  __m512i minus;
  __m512i out_plus;   // the difference each strip left at its bottom in the step before: 0 or 1 per lane
  __m512i out_minus;
};

// Step t: lane q advances column t - q. kEntering: the first steps, while
// the lower lanes have not reached the first column and keep their columns
// as they are. kPartial: the group's last strip ends above its word's top bit.
template <bool kEntering, bool kPartial>
__attribute__((target("avx512f"), always_inline)) inline void step(Lanes& lanes, GroupPass pass, std::size_t t,
                                                                   __m512i bottom_bits) {
  const __m512i one = _mm512_set1_epi64(1);
  const __m512i lane_numbers = _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0);
  const auto bottom_lane = static_cast<unsigned>(pass.strips - 1);

  // Lane q's column is t - q, whose entry lies at columns - t + q.
  const std::uint32_t* rows = pass.reversed_entries + static_cast<std::ptrdiff_t>(pass.columns) - static_cast<std::ptrdiff_t>(t);
  const __m512i row_words = _mm512_cvtepu32_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows)));
  const __m512i match = _mm512_i64gather_epi64(_mm512_add_epi64(row_words, lane_numbers), pass.masks, 8);
  const std::uint8_t top = pass.crossing[t];
  const __m512i in_plus = _mm512_alignr_epi64(lanes.out_plus, _mm512_set1_epi64(top & 1), 7);
  const __m512i in_minus = _mm512_alignr_epi64(lanes.out_minus, _mm512_set1_epi64(top >> 1), 7);

  const __m512i vertical = _mm512_or_si512(match, lanes.minus);
  const __m512i entering = _mm512_or_si512(match, in_minus);
  const __m512i sum = _mm512_add_epi64(_mm512_and_si512(entering, lanes.plus), lanes.plus);
  const __m512i diagonal = _mm512_ternarylogic_epi64(sum, lanes.plus, entering, (kFirst ^ kSecond) | kThird);
  const __m512i plus = _mm512_ternarylogic_epi64(lanes.minus, diagonal, lanes.plus, (kFirst | ~(kSecond | kThird)) & 0xFF);
  const __m512i minus = _mm512_and_si512(lanes.plus, diagonal);
  if constexpr (kPartial) {
    lanes.out_plus = _mm512_and_si512(_mm512_srlv_epi64(plus, bottom_bits), one);
    lanes.out_minus = _mm512_and_si512(_mm512_srlv_epi64(minus, bottom_bits), one);
  } else {
    lanes.out_plus = _mm512_srli_epi64(plus, 63);
    lanes.out_minus = _mm512_srli_epi64(minus, 63);
  }
  const __m512i shifted_plus = _mm512_or_si512(_mm512_slli_epi64(plus, 1), in_plus);
  const __m512i shifted_minus = _mm512_or_si512(_mm512_slli_epi64(minus, 1), in_minus);
  const __m512i next_plus =
      _mm512_ternarylogic_epi64(shifted_minus, vertical, shifted_plus, (kFirst | ~(kSecond | kThird)) & 0xFF);
  const __m512i next_minus = _mm512_and_si512(shifted_plus, vertical);

  auto store_mask = static_cast<__mmask8>(1u << bottom_lane);
  if constexpr (kEntering) {
    // Lanes 0 to t - first have reached the first column.
    const auto reached = static_cast<__mmask8>((2u << (t - pass.first)) - 1);
    lanes.plus = _mm512_mask_mov_epi64(lanes.plus, reached, next_plus);
    lanes.minus = _mm512_mask_mov_epi64(lanes.minus, reached, next_minus);
    store_mask &= reached;
  } else {
    lanes.plus = next_plus;
    lanes.minus = next_minus;
  }
  // The bottom lane's difference goes to its column, t - bottom_lane: a
  // byte store of lane i writes at address + i.
  const __m512i code = _mm512_or_si512(lanes.out_plus, _mm512_slli_epi64(lanes.out_minus, 1));
  _mm512_mask_cvtepi64_storeu_epi8(pass.crossing + t - 2 * static_cast<std::size_t>(bottom_lane), store_mask, code);
}

template <bool kPartial>
__attribute__((target("avx512f"))) void run_lanes(const GroupPass pass, WorkMeter& meter) {
  const auto bottom_lane = static_cast<unsigned>(pass.strips - 1);
  const __m512i bottom_bits =
      _mm512_mask_set1_epi64(_mm512_set1_epi64(63), static_cast<__mmask8>(1u << bottom_lane), pass.bottom_bit);
  Lanes lanes{_mm512_set1_epi64(-1), _mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()};
  const std::size_t end = pass.last + bottom_lane;
  std::size_t t = pass.first;
  for (; t <= end && t < pass.first + bottom_lane; ++t) step<true, kPartial>(lanes, pass, t, bottom_bits);
  constexpr std::size_t kColumnsPerCheck = kStepsPerCheck / Avx512Steps::kStrips;
  while (t <= end) {
    const std::size_t stop = std::min(end, t + kColumnsPerCheck - 1);
    meter.add((stop + 1 - t) * Avx512Steps::kStrips);
    for (; t <= stop; ++t) step<false, kPartial>(lanes, pass, t, bottom_bits);
  }
}

}  // namespace

void Avx512Steps::run(const GroupPass& pass, WorkMeter& meter) {
  if (pass.bottom_bit == kWordBits - 1) return run_lanes<false>(pass, meter);
  run_lanes<true>(pass, meter);
}

}  // namespace tarnwick::evaluation::detail

#endif
