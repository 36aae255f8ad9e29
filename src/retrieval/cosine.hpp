// The one similarity of the selection operations and the embeddings filter.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>

namespace tarnwick::retrieval {

// Cosine over the first min(|a|, |b|) components: the dot product and both
// sums of squares accumulated in single precision in index order, divided by
// sqrt(|b|^2) * sqrt(|a|^2). 0 for no components or a zero denominator (an
// all-zero vector); NaN when a component is NaN.
inline float cosine_similarity(std::span<const float> a, std::span<const float> b) noexcept {
  const std::size_t length = std::min(a.size(), b.size());
  float dot = 0.0f;
  float squares_a = 0.0f;
  float squares_b = 0.0f;
  for (std::size_t index = 0; index < length; ++index) {
    dot += a[index] * b[index];
    squares_a += a[index] * a[index];
    squares_b += b[index] * b[index];
  }
  if (squares_a == 0.0f || squares_b == 0.0f) return 0.0f;
  const float denominator = std::sqrt(squares_b) * std::sqrt(squares_a);
  if (denominator == 0.0f) return 0.0f;
  return dot / denominator;
}

}  // namespace tarnwick::retrieval
