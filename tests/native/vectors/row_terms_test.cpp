/*
 * Holds the vectorised kernels to the exact bits of a plain scalar loop, for one query against
 * many rows and for several queries against stored blocks. Random vectors with widely spread
 * exponents make a different summation order visible as different rounding. Row counts, widths and
 * ranges are chosen to hit full groups, leftovers and empty input.
 */
#include "tarnwick/vectors/row_terms.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "tarnwick/vectors/vector_blocks.hpp"

namespace tarnwick::vectors {
namespace {

// The reference result: one running sum in index order. A kernel may work on many rows at once,
// but within a row it must add in this order.
float scalar_dot(const float* a, const float* b, std::size_t width) {
  float sum = 0.0f;
  for (std::size_t component = 0; component < width; ++component) sum += a[component] * b[component];
  return sum;
}

// Comparing bit patterns is stricter than comparing floats: it tells 0 from -0.
std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

std::vector<std::vector<float>> random_vectors(std::mt19937& random, std::size_t count, std::size_t width) {
  // Wide exponents, so that a sum in another order would round differently.
  std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-20, 20);
  std::vector<std::vector<float>> vectors(count, std::vector<float>(width));
  for (auto& vector : vectors) {
    // Scales a value in [-1, 1) by a power of two between -20 and 20, so small and large terms
    // meet in one sum.
    for (float& value : vector) value = std::ldexp(mantissa(random), exponent(random));
  }
  return vectors;
}

// Every row count around the kernels' group sizes (8, 16, 32) and widths
// with and without a tail of components.
TEST(RowTerms, GiveTheScalarLoopsBitsForEveryRowCountAndWidth) {
  std::mt19937 random(11);
  for (const std::size_t width : {0u, 1u, 7u, 16u, 37u, 768u}) {
    const auto rows = random_vectors(random, 41, width + 3);  // rows may be longer than the query
    // The query's length sets how many components are summed. The three extra ones in each row
    // must be ignored.
    const auto query = random_vectors(random, 1, width).front();
    for (const std::size_t count : {0u, 1u, 8u, 15u, 16u, 17u, 32u, 41u}) {
      std::vector<const float*> pointers;
      for (std::size_t row = 0; row < count; ++row) pointers.push_back(rows[row].data());
      // Filled with -1 so that a slot the kernel never writes stands out, notably at width 0,
      // where the sums must be 0.
      std::vector<float> dots(count, -1.0f);
      std::vector<float> squares(count, -1.0f);
      row_terms(query, pointers, dots.data(), squares.data());
      std::vector<float> dots_alone(count, -1.0f);
      // Squares are optional: a null output skips them, and the dot products must not change by a
      // bit.
      row_terms(query, pointers, dots_alone.data(), nullptr);
      for (std::size_t row = 0; row < count; ++row) {
        EXPECT_EQ(bits(dots[row]), bits(scalar_dot(rows[row].data(), query.data(), width))) << width << " " << row;
        EXPECT_EQ(bits(dots_alone[row]), bits(dots[row]));
        EXPECT_EQ(bits(squares[row]), bits(scalar_dot(rows[row].data(), rows[row].data(), width)));
      }
    }
  }
}

TEST(VectorBlocks, DotsOfSeveralQueriesAreTheScalarLoopsBits) {
  std::mt19937 random(5);
  for (const std::size_t width : {1u, 9u, 64u}) {
    // 45 vectors leave the last block partly filled when blocks hold 16.
    const auto stored = random_vectors(random, 45, width);
    VectorBlocks blocks(width);
    for (const auto& vector : stored) blocks.push_back(vector);
    const auto queries = random_vectors(random, 6, width);
    for (const std::size_t query_count : {1u, 4u, 6u}) {
      std::vector<const float*> pointers;
      for (std::size_t query = 0; query < query_count; ++query) pointers.push_back(queries[query].data());
      // Four blocks and more are read four at a time where 512-bit registers are.
      const std::vector<std::pair<std::size_t, std::size_t>> ranges{{0, 29}, {3, 4},  {9, 26}, {16, 16},
                                                                    {0, 45}, {5, 45}, {9, 41}};
      for (const auto& [begin, end] : ranges) {
        std::vector<float> dots(query_count * (end - begin), -1.0f);
        // Ranges are half-open and may start or end inside a block, as 9 to 26 does.
        blocks.dots(pointers, begin, end, dots.data());
        for (std::size_t query = 0; query < query_count; ++query) {
          for (std::size_t index = begin; index < end; ++index) {
            // Results lie query by query, each with one slot per vector in the range. For range 9
            // to 26 a query takes 17 slots, so query 2 at index 10 is slot 2 * 17 + 1 = 35.
            EXPECT_EQ(bits(dots[query * (end - begin) + index - begin]),
                      bits(scalar_dot(stored[index].data(), queries[query].data(), width)))
                << width << " query " << query << " index " << index;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace tarnwick::vectors
