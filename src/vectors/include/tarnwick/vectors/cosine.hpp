// The cosine of one pair of vectors, summed in single precision in index
// order: the loop every scorer of a single pair runs, and the one quotient
// of the sums, with the guard its caller asks for. Pure; any thread.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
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

// What a cosine gives where the quotient is no plain number.
enum class CosineGuard {
  kAsComputed,      // NaN or infinite, as it falls
  kNaNIfNotFinite,  // NaN for anything not finite: the mark of a pair a ranking leaves out
};

// dot / (sqrt(squares) * norm), where `squares` is one vector's sum of
// squares and `norm` the other's norm (the square root of its sum). 0 when
// either is 0: an all-zero vector scores 0 whatever the other holds, even
// one whose sum of squares overflowed.
inline float cosine_of(float dot, float squares, float norm, CosineGuard guard = CosineGuard::kAsComputed) noexcept {
  if (squares == 0.0f || norm == 0.0f) return 0.0f;
  const float score = dot / (std::sqrt(squares) * norm);
  if (guard == CosineGuard::kNaNIfNotFinite && !std::isfinite(score)) return std::numeric_limits<float>::quiet_NaN();
  return score;
}

// Cosine similarity: dot / (sqrt(|b|^2) * sqrt(|a|^2)); 0 for no components
// or an all-zero vector; NaN when a component is NaN.
inline float cosine_from_terms(const CosineTerms& terms) noexcept {
  return cosine_of(terms.dot, terms.squares_b, std::sqrt(terms.squares_a));
}

inline float cosine_similarity(std::span<const float> a, std::span<const float> b) noexcept {
  return cosine_from_terms(cosine_terms(a, b));
}

}  // namespace tarnwick::vectors
