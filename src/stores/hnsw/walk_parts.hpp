// The pieces of the graph's kernels that both the walk (graph_walk.cpp) and
// the bulk build (graph_build.cpp) inline: the distance between two graph
// points and the heaps of hits. Private to src/stores/hnsw; every function
// here is inlined into callers built for each instruction set, so none may
// be called through a pointer.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kernels.hpp"

namespace tarnwick::stores::hnsw::kernels {

// A bottom-layer point has at most 2M links (hnswlib's maxM0_).
inline constexpr std::size_t kMostBottomLinks = 2 * kLinksPerNode;
// How many neighbours ahead of the one being summed the rest of a vector is
// asked for.
inline constexpr std::size_t kRestAhead = 2;

__attribute__((always_inline)) inline std::uint32_t point_length(const void* point) noexcept {
  std::uint32_t length = 0;
  std::memcpy(&length, point, sizeof length);
  return length;
}

__attribute__((always_inline)) inline float point_norm(const void* point) noexcept {
  return static_cast<const float*>(point)[1];
}

// The sum of the lanes, added pairwise: three dependent additions, not seven.
__attribute__((always_inline)) inline float lane_sum(const Lanes& lanes) noexcept {
  return ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
}

// Adds the lane-wise products of the lanes at `a` and `b` to `sum`. Vectors
// pass by reference: by value they would take a calling convention of their
// own in the baseline build.
__attribute__((always_inline)) inline void add_products(const float* a, const float* b, Lanes& sum) noexcept {
  Lanes a_part;
  Lanes b_part;
  std::memcpy(&a_part, a, sizeof a_part);
  std::memcpy(&b_part, b, sizeof b_part);
  sum += a_part * b_part;
}

// Two partial sums side by side, for processors with 512-bit registers.
typedef float PairedLanes __attribute__((vector_size(2 * kLanes * sizeof(float))));

__attribute__((always_inline)) inline void add_paired_products(const float* a, const float* b,
                                                               PairedLanes& sum) noexcept {
  PairedLanes a_part;
  PairedLanes b_part;
  std::memcpy(&a_part, a, sizeof a_part);
  std::memcpy(&b_part, b, sizeof b_part);
  sum += a_part * b_part;
}

// The dot product of whole vectors in four independent partial sums, held
// in registers: each addition waits only for the one four vectors back.
// `kPaired` holds two sums to a register; every sum gets the same products
// in the same order either way, so both give the same bits.
template <bool kPaired>
__attribute__((always_inline)) inline float walk_dot(const float* a, const float* b, std::size_t common) noexcept {
  Lanes first = {};
  Lanes second = {};
  Lanes third = {};
  Lanes fourth = {};
  std::size_t component = 0;
  if constexpr (kPaired) {
    PairedLanes first_second = {};
    PairedLanes third_fourth = {};
    for (; component + 4 * kLanes <= common; component += 4 * kLanes) {
      add_paired_products(a + component, b + component, first_second);
      add_paired_products(a + component + 2 * kLanes, b + component + 2 * kLanes, third_fourth);
    }
    // Halves taken in registers: through memory they made the function
    // realign its stack on every call.
    first = __builtin_shufflevector(first_second, first_second, 0, 1, 2, 3, 4, 5, 6, 7);
    second = __builtin_shufflevector(first_second, first_second, 8, 9, 10, 11, 12, 13, 14, 15);
    third = __builtin_shufflevector(third_fourth, third_fourth, 0, 1, 2, 3, 4, 5, 6, 7);
    fourth = __builtin_shufflevector(third_fourth, third_fourth, 8, 9, 10, 11, 12, 13, 14, 15);
  } else {
    for (; component + 4 * kLanes <= common; component += 4 * kLanes) {
      add_products(a + component, b + component, first);
      add_products(a + component + kLanes, b + component + kLanes, second);
      add_products(a + component + 2 * kLanes, b + component + 2 * kLanes, third);
      add_products(a + component + 3 * kLanes, b + component + 3 * kLanes, fourth);
    }
  }
  for (; component + kLanes <= common; component += kLanes) add_products(a + component, b + component, first);
  const Lanes all = (first + second) + (third + fourth);
  float sum = lane_sum(all);
  for (; component < common; ++component) sum += a[component] * b[component];
  return sum;
}

// The distance the graph walks by: the same formula with each sum split
// over partial sums, so that the loop runs in vector registers. It may
// differ from the in-order sums in the last bits, which can only swap
// near-equal neighbours in the walk; the scores a search returns are
// recomputed in order (hnsw_point_distance). When both vectors are whole
// within the common prefix, their norms come from the points' headers and
// only the dot product is summed.
template <bool kPaired>
__attribute__((always_inline)) inline float walk_distance(const float* a, const float* b, std::size_t common,
                                                          const float* a_norm, const float* b_norm) noexcept {
  if (a_norm != nullptr && b_norm != nullptr) {
    return 1.0f - walk_dot<kPaired>(a, b, common) / std::max(*a_norm * *b_norm, kSmallestNormProduct);
  }
  Lanes dot = {};
  Lanes a_squares = {};
  Lanes b_squares = {};
  std::size_t component = 0;
  for (; component + kLanes <= common; component += kLanes) {
    Lanes a_part;
    Lanes b_part;
    std::memcpy(&a_part, a + component, sizeof a_part);
    std::memcpy(&b_part, b + component, sizeof b_part);
    dot += a_part * b_part;
    a_squares += a_part * a_part;
    b_squares += b_part * b_part;
  }
  float dot_sum = lane_sum(dot);
  float a_sum = lane_sum(a_squares);
  float b_sum = lane_sum(b_squares);
  for (; component < common; ++component) {
    dot_sum += a[component] * b[component];
    a_sum += a[component] * a[component];
    b_sum += b[component] * b[component];
  }
  return 1.0f - dot_sum / std::max(std::sqrt(a_sum) * std::sqrt(b_sum), kSmallestNormProduct);
}

template <bool kPaired>
__attribute__((always_inline)) inline float point_distance_body(const void* a, const void* b) noexcept {
  const std::uint32_t a_length = point_length(a);
  const std::uint32_t b_length = point_length(b);
  const std::size_t common = std::min(a_length, b_length);
  const float a_norm = point_norm(a);
  const float b_norm = point_norm(b);
  const bool are_whole = a_length == b_length;
  return walk_distance<kPaired>(static_cast<const float*>(a) + kHeaderFloats,
                                static_cast<const float*>(b) + kHeaderFloats, common, are_whole ? &a_norm : nullptr,
                                are_whole ? &b_norm : nullptr);
}

// A binary heap of walk hits over storage that outlives it (a thread's
// scratch), so a search allocates nothing once its thread has searched
// before. `Below(a, b)` holds when a belongs below b: NearerFirst keeps the
// nearest on top, FartherFirst the farthest. Written out rather than
// std::push_heap and std::pop_heap so that both always inline into the walk.
struct NearerFirst {
  bool operator()(const WalkHit& left, const WalkHit& right) const noexcept { return left.distance > right.distance; }
};
struct FartherFirst {
  bool operator()(const WalkHit& left, const WalkHit& right) const noexcept { return left.distance < right.distance; }
};

template <class Below>
class WalkHeap {
 public:
  explicit WalkHeap(std::vector<WalkHit>& storage) noexcept : hits_(storage) {}

  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }
  const WalkHit& top() const noexcept { return hits_[0]; }

  __attribute__((always_inline)) void push(WalkHit hit) {
    if (size_ == hits_.size()) hits_.resize(2 * size_ + 64);
    std::size_t at = size_++;
    while (at > 0) {
      const std::size_t parent = (at - 1) / 2;
      if (!Below{}(hits_[parent], hit)) break;
      hits_[at] = hits_[parent];
      at = parent;
    }
    hits_[at] = hit;
  }

  // REQUIRES: not empty.
  __attribute__((always_inline)) void pop() noexcept {
    const WalkHit last = hits_[--size_];
    std::size_t at = 0;
    for (std::size_t child = 1; child < size_; child = 2 * at + 1) {
      if (child + 1 < size_ && Below{}(hits_[child], hits_[child + 1])) ++child;
      if (!Below{}(last, hits_[child])) break;
      hits_[at] = hits_[child];
      at = child;
    }
    hits_[at] = last;
  }

 private:
  std::vector<WalkHit>& hits_;
  std::size_t size_ = 0;
};

}  // namespace tarnwick::stores::hnsw::kernels
