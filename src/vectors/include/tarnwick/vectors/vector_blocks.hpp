// VectorBlocks: vectors of one width kept eight to a block, component-major
// (block b holds component d of its eight vectors side by side), with each
// vector's squared norm taken once when it is stored.
//
// A scan scores eight vectors at once, one per SIMD lane, and every lane sums
// its products one component after another in index order. With products and
// sums rounded apart (the build's -ffp-contract=off), each score has the bits
// of the plain scalar loop over that one vector, on any instruction set: the
// stores whose results are pinned to index-order sums use it without changing
// a single score.
//
// Thread-safety: const members may run on several threads at once; a writer
// needs the caller's exclusive lock.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "tarnwick/vectors/cosine.hpp"
#include "tarnwick/vectors/huge_page_allocator.hpp"

namespace tarnwick::vectors {

// The sum of squares of `values`, in index order.
float squared_norm(std::span<const float> values) noexcept;

class VectorBlocks {
 public:
  static constexpr std::size_t kLanes = 8;

  explicit VectorBlocks(std::size_t width = 0) noexcept : width_(width) {}

  std::size_t width() const noexcept { return width_; }
  std::size_t size() const noexcept { return count_; }

  // REQUIRES: vector.size() == width().
  void push_back(std::span<const float> vector);
  // Stores `vectors` after the last, as push_back one by one would (the same
  // components and norms, to the bit), whole blocks at a time: a batch of
  // thousands costs one growth and a pass that sums eight norms at once.
  // REQUIRES: every vector's size() == width().
  void append(std::span<const std::span<const float>> vectors);
  // Makes room for `count` vectors in all, so that storing up to that many
  // moves nothing.
  void reserve(std::size_t count);
  // Replaces the vector at `index`. REQUIRES: index < size(), vector.size() == width().
  void assign(std::size_t index, std::span<const float> vector) noexcept;
  // Keeps the vectors whose `is_kept[index]` holds, in their order.
  void keep_only(const std::vector<bool>& is_kept);
  void clear() noexcept;
  // A copy of the vector at `index`.
  std::vector<float> vector(std::size_t index) const;

  // Writes into dots[0, end - begin) and squares[0, end - begin), for the
  // vectors [begin, end), the dot product with `query` and the vector's own
  // sum of squares, both over the first min(query.size(), width())
  // components and summed in index order: the terms of any cosine formula.
  void terms(std::span<const float> query, std::size_t begin, std::size_t end, float* dots, float* squares) const;

  // Writes into scores[0, end - begin) the cosine of `query` with the vectors
  // [begin, end): over the first min(query.size(), width()) components, dot
  // product and squares each summed in index order; 0 when either norm is 0.
  // `query_norm` is the square root of the whole query's squared norm.
  void cosine(std::span<const float> query, float query_norm, std::size_t begin, std::size_t end,
              float* scores) const;

  // Writes into dots[q * (end - begin) + (index - begin)] the dot product of
  // queries[q] with the vector at `index`, for each query and each index of
  // [begin, end): summed in index order over width() components, the bits
  // terms() gives. Several queries share each read of the blocks.
  // REQUIRES: begin <= end <= size(); every query holds width() components.
  void dots(std::span<const float* const> queries, std::size_t begin, std::size_t end, float* dots) const;

 private:
  std::size_t width_;
  std::size_t count_ = 0;
  std::vector<float, HugePageAllocator<float>> components_;  // block-major, then component, then lane; unused lanes are 0
  std::vector<float> squared_norms_;  // one per vector, over all `width_` components
};

}  // namespace tarnwick::vectors
