// The cosine of one pair of vectors, summed in single precision in index
// order: the loop every scorer of a single pair runs, whatever guard it puts
// on the denominator afterwards. Pure; any thread.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>

namespace tarnwick::vectors {

// The three sums behind a cosine over the first min(|a|, |b|) components.
struct CosineTerms {
  float dot = 0.0f;
  float squares_a = 0.0f;
  float squares_b = 0.0f;
};

inline CosineTerms cosine_terms(std::span<const float> a, std::span<const float> b) noexcept {
  const std::size_t length = std::min(a.size(), b.size());
  CosineTerms terms;
  for (std::size_t index = 0; index < length; ++index) {
    terms.dot += a[index] * b[index];
    terms.squares_a += a[index] * a[index];
    terms.squares_b += b[index] * b[index];
  }
  return terms;
}

// Cosine similarity: dot / (sqrt(|b|^2) * sqrt(|a|^2)); 0 for no components
// or a zero denominator (an all-zero vector); NaN when a component is NaN.
inline float cosine_from_terms(const CosineTerms& terms) noexcept {
  if (terms.squares_a == 0.0f || terms.squares_b == 0.0f) return 0.0f;
  const float denominator = std::sqrt(terms.squares_b) * std::sqrt(terms.squares_a);
  if (denominator == 0.0f) return 0.0f;
  return terms.dot / denominator;
}

inline float cosine_similarity(std::span<const float> a, std::span<const float> b) noexcept {
  return cosine_from_terms(cosine_terms(a, b));
}

}  // namespace tarnwick::vectors
