// Dot products of one query with many vectors that lie apart in memory (each
// its own array), eight or thirty-two at a time. Each product sums in index
// order, products and sums rounded apart, so every result has the bits of
// the plain scalar loop over that one vector: a scan pinned to index-order
// sums takes them without changing a score. With AVX2 where the processor
// has it. Pure; any thread.
#pragma once

#include <span>

namespace tarnwick::vectors {

// dots[i] = the dot product of `query` with vectors[i], for i < 8.
// REQUIRES: each vector holds at least query.size() components.
void dot_eight(std::span<const float> query, const float* const* vectors, float* dots) noexcept;

// The same for 32 vectors.
void dot_thirty_two(std::span<const float> query, const float* const* vectors, float* dots) noexcept;

}  // namespace tarnwick::vectors
