#include "tarnwick/vectors/vector_blocks.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <cstring>

#include "tarnwick/cpu/features.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tarnwick::vectors {
namespace {

constexpr std::size_t kLanes = VectorBlocks::kLanes;
// Blocks scanned together: their sums form independent chains, so the adds
// of one block wait on the previous add of the same block only.
constexpr std::size_t kBlocksAtOnce = 4;

typedef float Lanes __attribute__((vector_size(kLanes * sizeof(float))));
typedef float HalfLanes __attribute__((vector_size(kLanes / 2 * sizeof(float))));

// dots[b * 8 + l] (and squares[...] when `with_squares`) for `block_count`
// (1 to 4) blocks starting at `blocks`, over the first m components.
template <std::size_t kBlocks>
__attribute__((always_inline)) inline void scan_body(const float* blocks, std::size_t stride, const float* query,
                                                     std::size_t m, bool with_squares, float* dots, float* squares) {
  Lanes dot[kBlocks] = {};
  Lanes square[kBlocks] = {};
  for (std::size_t component = 0; component < m; ++component) {
    const float q = query[component];
    for (std::size_t block = 0; block < kBlocks; ++block) {
      Lanes row;
      std::memcpy(&row, blocks + block * stride + component * kLanes, sizeof row);
      const Lanes product = row * q;
      dot[block] = dot[block] + product;
      if (with_squares) {
        const Lanes row_square = row * row;
        square[block] = square[block] + row_square;
      }
    }
  }
  for (std::size_t block = 0; block < kBlocks; ++block) {
    std::memcpy(dots + block * kLanes, &dot[block], sizeof(Lanes));
    if (with_squares) std::memcpy(squares + block * kLanes, &square[block], sizeof(Lanes));
  }
}

__attribute__((always_inline)) inline void scan_any(const float* blocks, std::size_t block_count, std::size_t stride,
                                                    const float* query, std::size_t m, bool with_squares, float* dots,
                                                    float* squares) {
  switch (block_count) {
    case 4: return scan_body<4>(blocks, stride, query, m, with_squares, dots, squares);
    case 3: return scan_body<3>(blocks, stride, query, m, with_squares, dots, squares);
    case 2: return scan_body<2>(blocks, stride, query, m, with_squares, dots, squares);
    default: return scan_body<1>(blocks, stride, query, m, with_squares, dots, squares);
  }
}

__attribute__((target("avx2"))) void scan_avx2(const float* blocks, std::size_t block_count, std::size_t stride,
                                               const float* query, std::size_t m, bool with_squares, float* dots,
                                               float* squares) {
  scan_any(blocks, block_count, stride, query, m, with_squares, dots, squares);
}

void scan_baseline(const float* blocks, std::size_t block_count, std::size_t stride, const float* query,
                   std::size_t m, bool with_squares, float* dots, float* squares) {
  scan_any(blocks, block_count, stride, query, m, with_squares, dots, squares);
}

// Chosen at the first scan rather than by an ifunc, whose resolver would run
// before a sanitizer's runtime is up.
void scan(const float* blocks, std::size_t block_count, std::size_t stride, const float* query, std::size_t m,
          bool with_squares, float* dots, float* squares) {
  static const bool has_avx2 = cpu::features().avx2;
  (has_avx2 ? scan_avx2 : scan_baseline)(blocks, block_count, stride, query, m, with_squares, dots, squares);
}

// Queries whose dots are summed together, and blocks read together for
// them: kQueriesAtOnce * kDotBlocksAtOnce chains of additions side by side.
constexpr std::size_t kQueriesAtOnce = 4;
constexpr std::size_t kDotBlocksAtOnce = 2;

// dots[(query * kBlocks + block) * 8 + lane] for kQueriesAtOnce queries and
// `kBlocks` blocks starting at `blocks`, over m components.
template <std::size_t kBlocks>
__attribute__((always_inline)) inline void dots_body(const float* blocks, std::size_t stride,
                                                     const float* const* queries, std::size_t m, float* dots) {
  Lanes dot[kQueriesAtOnce][kBlocks] = {};
  const float* const first = queries[0];
  const float* const second = queries[1];
  const float* const third = queries[2];
  const float* const fourth = queries[3];
  static_assert(kQueriesAtOnce == 4);
  for (std::size_t component = 0; component < m; ++component) {
    const float values[kQueriesAtOnce] = {first[component], second[component], third[component], fourth[component]};
#pragma GCC unroll 2
    for (std::size_t block = 0; block < kBlocks; ++block) {
      Lanes row;
      std::memcpy(&row, blocks + block * stride + component * kLanes, sizeof(Lanes));
#pragma GCC unroll 4
      for (std::size_t query = 0; query < kQueriesAtOnce; ++query) dot[query][block] += row * values[query];
    }
  }
  std::memcpy(dots, dot, sizeof dot);
}

__attribute__((always_inline)) inline void dots_any(const float* blocks, std::size_t block_count, std::size_t stride,
                                                    const float* const* queries, std::size_t m, float* dots) {
  if (block_count == kDotBlocksAtOnce) return dots_body<kDotBlocksAtOnce>(blocks, stride, queries, m, dots);
  dots_body<1>(blocks, stride, queries, m, dots);
}

__attribute__((target("avx2"))) void dots_avx2(const float* blocks, std::size_t block_count, std::size_t stride,
                                               const float* const* queries, std::size_t m, float* dots) {
  dots_any(blocks, block_count, stride, queries, m, dots);
}

void dots_baseline(const float* blocks, std::size_t block_count, std::size_t stride, const float* const* queries,
                   std::size_t m, float* dots) {
  dots_any(blocks, block_count, stride, queries, m, dots);
}

typedef float WideLanes __attribute__((vector_size(2 * kLanes * sizeof(float))));
constexpr std::size_t kWideDotBlocks = 4;

// dots_body for kWideDotBlocks blocks with 512-bit registers: two blocks'
// lanes side by side in each, so the four queries keep eight chains of
// additions going as the 256-bit form does with half the instructions.
// Every lane still sums its own vector in index order: the same bits.
__attribute__((target("avx512f"))) void wide_dots_avx512(const float* blocks, std::size_t stride,
                                                         const float* const* queries, std::size_t m, float* dots) {
  constexpr std::size_t kPairs = kWideDotBlocks / 2;
  WideLanes dot[kQueriesAtOnce][kPairs] = {};
  for (std::size_t component = 0; component < m; ++component) {
    const float values[kQueriesAtOnce] = {queries[0][component], queries[1][component], queries[2][component],
                                          queries[3][component]};
#pragma GCC unroll 2
    for (std::size_t pair = 0; pair < kPairs; ++pair) {
      Lanes low;
      Lanes high;
      std::memcpy(&low, blocks + 2 * pair * stride + component * kLanes, sizeof(Lanes));
      std::memcpy(&high, blocks + (2 * pair + 1) * stride + component * kLanes, sizeof(Lanes));
      const WideLanes row = __builtin_shufflevector(low, high, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
#pragma GCC unroll 4
      for (std::size_t query = 0; query < kQueriesAtOnce; ++query) dot[query][pair] += row * values[query];
    }
  }
  // dot[query][pair] holds blocks 2 * pair and 2 * pair + 1: the layout of dots_body.
  std::memcpy(dots, dot, sizeof dot);
}

bool has_wide_dots() {
  static const bool has_avx512 = cpu::features().avx512f;
  return has_avx512;
}

void dots_of(const float* blocks, std::size_t block_count, std::size_t stride, const float* const* queries,
             std::size_t m, float* dots) {
  static const bool has_avx2 = cpu::features().avx2;
  (has_avx2 ? dots_avx2 : dots_baseline)(blocks, block_count, stride, queries, m, dots);
}

// scores[i] = cosine_of(dots[i], squares[i], query_norm) for i < count.
void cosines_portable(const float* dots, const float* squares, float query_norm, std::size_t count, float* scores) {
  for (std::size_t index = 0; index < count; ++index) scores[index] = cosine_of(dots[index], squares[index], query_norm);
}

#if defined(__x86_64__)
// Eight at a time: square root, product and quotient are each correctly
// rounded in SIMD as in the scalar loop, so the bits are the same.
__attribute__((target("avx2"))) void cosines_avx2(const float* dots, const float* squares, float query_norm,
                                                  std::size_t count, float* scores) {
  if (query_norm == 0.0f) {
    std::fill_n(scores, count, 0.0f);
    return;
  }
  const __m256 norm = _mm256_set1_ps(query_norm);
  const __m256 zero = _mm256_setzero_ps();
  std::size_t index = 0;
  for (; index + 8 <= count; index += 8) {
    const __m256 square = _mm256_loadu_ps(squares + index);
    const __m256 quotient = _mm256_div_ps(_mm256_loadu_ps(dots + index), _mm256_mul_ps(_mm256_sqrt_ps(square), norm));
    _mm256_storeu_ps(scores + index, _mm256_blendv_ps(quotient, zero, _mm256_cmp_ps(square, zero, _CMP_EQ_OQ)));
  }
  cosines_portable(dots + index, squares + index, query_norm, count - index, scores + index);
}
#endif

void cosines(const float* dots, const float* squares, float query_norm, std::size_t count, float* scores) {
#if defined(__x86_64__)
  static const bool has_avx2 = cpu::features().avx2;
  if (has_avx2) return cosines_avx2(dots, squares, query_norm, count, scores);
#endif
  cosines_portable(dots, squares, query_norm, count, scores);
}


// Stores four numbers at `place` (16-byte aligned) past the caches where
// the processor can: a block written whole is not read again soon, and its
// lines need not be fetched first. store_fence() orders such stores before
// the ones after it.
inline void store_streaming(float* place, HalfLanes value) {
#if defined(__x86_64__)
  _mm_stream_ps(place, value);
#else
  std::memcpy(place, &value, sizeof value);
#endif
}

inline void store_fence() {
#if defined(__x86_64__)
  _mm_sfence();
#endif
}

// Writes the eight vectors `rows` (each `width` long) into `block`, lane
// after lane (block[component * 8 + lane]), and gives their sums of squares.
// Four components of four vectors are turned at a time in registers, so the
// block is written in whole lines, component after component, and each lane
// sums its own vector's squares in index order: the bits of squared_norm.
std::array<float, kLanes> write_block(const std::span<const float>* rows, std::size_t width, float* block) {
  constexpr std::size_t kQuarter = kLanes / 2;  // vectors in one half of a block, components turned at once
  HalfLanes squares[2] = {};
  std::size_t component = 0;
  for (; component + kQuarter <= width; component += kQuarter) {
    for (std::size_t half = 0; half < 2; ++half) {
      HalfLanes row[kQuarter];
      for (std::size_t lane = 0; lane < kQuarter; ++lane) {
        std::memcpy(&row[lane], rows[half * kQuarter + lane].data() + component, sizeof(HalfLanes));
      }
      const HalfLanes first_pairs = __builtin_shufflevector(row[0], row[1], 0, 4, 1, 5);
      const HalfLanes second_pairs = __builtin_shufflevector(row[0], row[1], 2, 6, 3, 7);
      const HalfLanes third_pairs = __builtin_shufflevector(row[2], row[3], 0, 4, 1, 5);
      const HalfLanes fourth_pairs = __builtin_shufflevector(row[2], row[3], 2, 6, 3, 7);
      const HalfLanes columns[kQuarter] = {
          __builtin_shufflevector(first_pairs, third_pairs, 0, 1, 4, 5),
          __builtin_shufflevector(first_pairs, third_pairs, 2, 3, 6, 7),
          __builtin_shufflevector(second_pairs, fourth_pairs, 0, 1, 4, 5),
          __builtin_shufflevector(second_pairs, fourth_pairs, 2, 3, 6, 7),
      };
      for (std::size_t turned = 0; turned < kQuarter; ++turned) {
        store_streaming(block + (component + turned) * kLanes + half * kQuarter, columns[turned]);
        const HalfLanes column_squares = columns[turned] * columns[turned];
        squares[half] = squares[half] + column_squares;
      }
    }
  }
  for (; component < width; ++component) {
    for (std::size_t half = 0; half < 2; ++half) {
      HalfLanes column;
      for (std::size_t lane = 0; lane < kQuarter; ++lane) column[lane] = rows[half * kQuarter + lane][component];
      std::memcpy(block + component * kLanes + half * kQuarter, &column, sizeof(HalfLanes));
      const HalfLanes column_squares = column * column;
      squares[half] = squares[half] + column_squares;
    }
  }
  std::array<float, kLanes> sums;
  for (std::size_t lane = 0; lane < kLanes; ++lane) sums[lane] = squares[lane / kQuarter][lane % kQuarter];
  return sums;
}

}  // namespace

float squared_norm(std::span<const float> values) noexcept {
  float sum = 0.0f;
  for (const float value : values) sum += value * value;
  return sum;
}

void VectorBlocks::push_back(std::span<const float> vector) {
  assert(vector.size() == width_);
  if (count_ % kLanes == 0) components_.resize(components_.size() + width_ * kLanes, 0.0f);
  squared_norms_.push_back(0.0f);
  ++count_;
  assign(count_ - 1, vector);
}

void VectorBlocks::append(std::span<const std::span<const float>> vectors) {
  const std::size_t needed = count_ + vectors.size();
  // Grown geometrically, so that many small batches cost no more than one.
  if (needed > squared_norms_.capacity()) reserve(std::max(needed, 2 * squared_norms_.capacity()));
  std::size_t next = 0;
  while (next < vectors.size() && count_ % kLanes != 0) push_back(vectors[next++]);
  for (; vectors.size() - next >= kLanes; next += kLanes) {
    assert(std::all_of(vectors.begin() + next, vectors.begin() + next + kLanes,
                       [&](std::span<const float> vector) { return vector.size() == width_; }));
    components_.resize(components_.size() + width_ * kLanes);  // left unset: every number is written below
    const std::array<float, kLanes> squares = write_block(vectors.data() + next, width_,
                                                          components_.data() + count_ * width_);
    squared_norms_.insert(squared_norms_.end(), squares.begin(), squares.end());
    count_ += kLanes;
  }
  store_fence();
  while (next < vectors.size()) push_back(vectors[next++]);
}

void VectorBlocks::reserve(std::size_t count) {
  components_.reserve((count + kLanes - 1) / kLanes * kLanes * width_);
  squared_norms_.reserve(count);
}

void VectorBlocks::assign(std::size_t index, std::span<const float> vector) noexcept {
  assert(index < count_ && vector.size() == width_);
  float* block = components_.data() + (index / kLanes) * width_ * kLanes;
  const std::size_t lane = index % kLanes;
  for (std::size_t component = 0; component < width_; ++component) block[component * kLanes + lane] = vector[component];
  squared_norms_[index] = squared_norm(vector);
}

std::vector<float> VectorBlocks::vector(std::size_t index) const {
  assert(index < count_);
  const float* block = components_.data() + (index / kLanes) * width_ * kLanes;
  const std::size_t lane = index % kLanes;
  std::vector<float> result(width_);
  for (std::size_t component = 0; component < width_; ++component) result[component] = block[component * kLanes + lane];
  return result;
}

void VectorBlocks::keep_only(const std::vector<bool>& is_kept) {
  VectorBlocks kept(width_);
  kept.components_.reserve(components_.size());
  kept.squared_norms_.reserve(count_);
  for (std::size_t index = 0; index < count_; ++index) {
    if (index < is_kept.size() && is_kept[index]) kept.push_back(vector(index));
  }
  *this = std::move(kept);
}

void VectorBlocks::clear() noexcept {
  count_ = 0;
  components_.clear();
  squared_norms_.clear();
}

void VectorBlocks::terms(std::span<const float> query, std::size_t begin, std::size_t end, float* dots,
                         float* squares) const {
  assert(begin <= end && end <= count_);
  const std::size_t m = std::min(query.size(), width_);
  // A query shorter than the vectors compares their prefixes: their norms
  // too are taken over the prefix alone.
  const bool with_squares = m < width_;
  const std::size_t stride = width_ * kLanes;
  std::array<float, kBlocksAtOnce * kLanes> block_dots{};
  std::array<float, kBlocksAtOnce * kLanes> block_squares{};
  std::size_t block = begin / kLanes;
  const std::size_t end_block = (end + kLanes - 1) / kLanes;
  while (block < end_block) {
    const std::size_t block_count = std::min(kBlocksAtOnce, end_block - block);
    scan(components_.data() + block * stride, block_count, stride, query.data(), m, with_squares, block_dots.data(),
         block_squares.data());
    const std::size_t first = std::max(begin, block * kLanes);
    const std::size_t last = std::min(end, (block + block_count) * kLanes);
    for (std::size_t index = first; index < last; ++index) {
      const std::size_t slot = index - block * kLanes;
      dots[index - begin] = block_dots[slot];
      squares[index - begin] = with_squares ? block_squares[slot] : squared_norms_[index];
    }
    block += block_count;
  }
}

void VectorBlocks::cosine(std::span<const float> query, float query_norm, std::size_t begin, std::size_t end,
                          float* scores) const {
  // In pieces, so the terms stay in a small buffer of the stack.
  constexpr std::size_t kPiece = 256;
  std::array<float, kPiece> dots;
  std::array<float, kPiece> squares;
  for (std::size_t piece = begin, piece_end = begin; piece < end; piece = piece_end) {
    // Pieces after the first start on a block, so no block is scanned twice.
    piece_end = std::min(end, piece / kLanes * kLanes + kPiece);
    terms(query, piece, piece_end, dots.data(), squares.data());
    cosines(dots.data(), squares.data(), query_norm, piece_end - piece, scores + (piece - begin));
  }
}

void VectorBlocks::dots(std::span<const float* const> queries, std::size_t begin, std::size_t end,
                        float* dots) const {
  assert(begin <= end && end <= count_);
  const std::size_t stride = width_ * kLanes;
  const std::size_t span = end - begin;
  std::array<float, kQueriesAtOnce * std::max(kDotBlocksAtOnce, kWideDotBlocks) * kLanes> block_dots;
  const bool wide = has_wide_dots();
  for (std::size_t first_query = 0; first_query < queries.size(); first_query += kQueriesAtOnce) {
    // The last queries, with unused places repeating the first of them.
    const std::size_t used = std::min(kQueriesAtOnce, queries.size() - first_query);
    std::array<const float*, kQueriesAtOnce> group;
    group.fill(queries[first_query]);
    std::copy_n(queries.begin() + static_cast<std::ptrdiff_t>(first_query), used, group.begin());
    const std::size_t end_block = (end + kLanes - 1) / kLanes;
    for (std::size_t block = begin / kLanes; block < end_block;) {
      const bool is_wide = wide && end_block - block >= kWideDotBlocks;
      const std::size_t block_count = is_wide ? kWideDotBlocks : std::min(kDotBlocksAtOnce, end_block - block);
      if (is_wide) {
        wide_dots_avx512(components_.data() + block * stride, stride, group.data(), width_, block_dots.data());
      } else {
        dots_of(components_.data() + block * stride, block_count, stride, group.data(), width_, block_dots.data());
      }
      const std::size_t first = std::max(begin, block * kLanes);
      const std::size_t last = std::min(end, (block + block_count) * kLanes);
      for (std::size_t query = 0; query < used; ++query) {
        for (std::size_t index = first; index < last; ++index) {
          const std::size_t lane = index - block * kLanes;
          dots[(first_query + query) * span + index - begin] = block_dots[query * block_count * kLanes + lane];
        }
      }
      block += block_count;
    }
  }
}

}  // namespace tarnwick::vectors
