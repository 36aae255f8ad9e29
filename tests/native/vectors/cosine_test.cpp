/*
 * Checks cosine scoring from its parts: a quotient built from a dot product, a sum of squares and
 * a norm, the guard that decides what a non-finite quotient becomes, and the sums for a pair of
 * vectors. Comparisons are exact, without tolerance, so a changed order of operations can fail
 * them.
 */
#include "tarnwick/vectors/cosine.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace tarnwick::vectors {
namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(Cosine, AnAllZeroVectorScoresZeroWhateverTheOtherHolds) {
  for (const CosineGuard guard : {CosineGuard::kAsComputed, CosineGuard::kNaNIfNotFinite}) {
    EXPECT_EQ(cosine_of(0.0f, 0.0f, kInfinity, guard), 0.0f);
    EXPECT_EQ(cosine_of(0.0f, 0.0f, kNaN, guard), 0.0f);
    // A zero norm on the other side also gives 0 instead of dividing 1 by 0.
    EXPECT_EQ(cosine_of(1.0f, 4.0f, 0.0f, guard), 0.0f);
  }
}

TEST(Cosine, TheGuardDecidesWhatANonFiniteQuotientGives) {
  // dot / (sqrt(4) * 0.5) with an infinite dot product.
  EXPECT_EQ(cosine_of(kInfinity, 4.0f, 0.5f, CosineGuard::kAsComputed), kInfinity);
  EXPECT_TRUE(std::isnan(cosine_of(kInfinity, 4.0f, 0.5f, CosineGuard::kNaNIfNotFinite)));
  // A finite quotient passes the guard unchanged: 3 / (2 * 0.5) = 3.
  EXPECT_EQ(cosine_of(3.0f, 4.0f, 0.5f, CosineGuard::kNaNIfNotFinite), 3.0f);
}

TEST(Cosine, APairIsSummedInIndexOrderOverTheCommonPrefix) {
  const std::vector<float> a = {0.6f, 0.8f, 5.0f};
  const std::vector<float> b = {0.8f, 0.6f};
  const CosineTerms terms = cosine_terms(a, b);
  // The third component of the longer vector, 5, has no partner and must not enter the dot
  // product.
  EXPECT_EQ(terms.dot, 0.6f * 0.8f + 0.8f * 0.6f);
  EXPECT_EQ(cosine_similarity(a, b), terms.dot / (std::sqrt(terms.squares_b) * std::sqrt(terms.squares_a)));
  EXPECT_EQ(cosine_similarity({}, b), 0.0f);
}

}  // namespace
}  // namespace tarnwick::vectors
