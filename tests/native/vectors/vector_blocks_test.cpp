/*
 * Checks stored vector blocks against a mirror held as plain vectors: whatever way the vectors
 * were added or replaced, scoring a range must give the scalar loop's exact bits. Vectors go in
 * singly or in batches, two are then overwritten in both copies, and queries equal to, longer and
 * shorter than the stored width are scored. A second test covers removal, reading back and
 * clearing.
 */
#include "tarnwick/vectors/vector_blocks.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <vector>

namespace tarnwick::vectors {
namespace {

// The scalar loop whose bits the blocks must give: both sums in index order
// over the common prefix.
float scalar_cosine(const std::vector<float>& query, const std::vector<float>& vector) {
  const std::size_t common = std::min(query.size(), vector.size());
  float dot = 0.0f;
  float squares = 0.0f;
  for (std::size_t component = 0; component < common; ++component) {
    dot += query[component] * vector[component];
    squares += vector[component] * vector[component];
  }
  // The sums stop at the common prefix, but the query's norm covers all of it, even components
  // beyond the vector's end. The caller of the blocks passes a norm computed the same way.
  return cosine_of(dot, squares, std::sqrt(squared_norm(query)));
}

std::vector<float> random_vector(std::mt19937& random, std::size_t width) {
  // Wide exponents, so that a sum in another order would round differently.
  std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-20, 20);
  std::vector<float> vector(width);
  for (float& value : vector) value = std::ldexp(mantissa(random), exponent(random));
  return vector;
}

// Stores `vectors` one by one, or appended in batches of these sizes (the
// last batch repeated until all are stored): whole blocks, a block's tail,
// batches that start part-way through a block.
void store(VectorBlocks& blocks, const std::vector<std::vector<float>>& vectors, const std::vector<std::size_t>& batches) {
  if (batches.empty()) {
    for (const std::vector<float>& vector : vectors) blocks.push_back(vector);
    return;
  }
  std::size_t next = 0;
  for (std::size_t batch_idx = 0; next < vectors.size(); ++batch_idx) {
    // The last batch is cut to what remains. Sizes {3, 16, 1, 9} store 43 vectors as 3, 16, 1, 9,
    // 9 and 5. The final size must be above zero, or the loop would never advance.
    const std::size_t size = std::min(batches[std::min(batch_idx, batches.size() - 1)], vectors.size() - next);
    // The spans only view the vectors, which must stay alive and unmoved during the append.
    const std::vector<std::span<const float>> rows(vectors.begin() + next, vectors.begin() + next + size);
    blocks.append(rows);
    next += size;
  }
}

TEST(VectorBlocks, ScoresAreTheScalarLoopsBitsForEveryRangeAndQueryLength) {
  std::mt19937 random(7);
  // In order: one at a time, all at once, batches starting part-way through a block, and an empty
  // batch before batches of five.
  const std::vector<std::vector<std::size_t>> ways = {{}, {43}, {3, 16, 1, 9}, {0, 5}};
  for (const std::size_t width : {0u, 1u, 3u, 16u, 37u}) for (const std::vector<std::size_t>& batches : ways) {
    VectorBlocks blocks(width);
    std::vector<std::vector<float>> stored;
    for (std::size_t count = 0; count < 43; ++count) stored.push_back(random_vector(random, width));
    store(blocks, stored, batches);
    ASSERT_EQ(blocks.size(), stored.size());
    // Each replacement is made in the mirror and in the blocks, so the mirror stays the source of
    // expected scores after an overwrite.
    stored[5] = random_vector(random, width);
    blocks.assign(5, stored[5]);
    stored[9].assign(width, 0.0f);  // a zero vector scores 0
    blocks.assign(9, stored[9]);
    // At width 37 the queries have 37, 39 and 18 components. At width 0 they have 0, 2 and 0, so
    // there is no common component.
    for (const std::size_t query_width : {width, width + 2, width / 2}) {
      const std::vector<float> query = random_vector(random, query_width);
      const float query_norm = std::sqrt(squared_norm(query));
      // Covers everything, a single vector, a range cutting into blocks at both ends, the tail,
      // and an empty range that must write nothing.
      for (const auto& [begin, end] : std::vector<std::pair<std::size_t, std::size_t>>{{0, 43}, {3, 4}, {7, 41}, {40, 43}, {8, 8}}) {
        // -2 lies outside the range of a cosine, so a slot left unwritten cannot pass for a score.
        std::vector<float> scores(end - begin, -2.0f);
        blocks.cosine(query, query_norm, begin, end, scores.data());
        for (std::size_t index = begin; index < end; ++index) {
          // Scores are placed relative to the start of the range: for 7 to 41, vector 7 is in slot
          // 0.
          EXPECT_EQ(std::bit_cast<std::uint32_t>(scores[index - begin]),
                    std::bit_cast<std::uint32_t>(scalar_cosine(query, stored[index])))
              << "width " << width << " query " << query_width << " index " << index << " batches " << batches.size();
        }
      }
    }
  }
}

TEST(VectorBlocks, KeepOnlyAndCopiesPreserveOrderAndValues) {
  VectorBlocks blocks(2);
  // Each vector encodes its original index, so a later read shows which one moved where.
  for (int index = 0; index < 10; ++index) blocks.push_back(std::vector<float>{float(index), -float(index)});
  std::vector<bool> is_kept(10, true);
  is_kept[0] = is_kept[4] = is_kept[9] = false;
  blocks.keep_only(is_kept);
  ASSERT_EQ(blocks.size(), 7u);
  // Dropping 0, 4 and 9 leaves 1, 2, 3, 5, 6, 7, 8 in that order, so positions 0, 3 and 6 now hold
  // the vectors 1, 5 and 8.
  EXPECT_EQ(blocks.vector(0), (std::vector<float>{1.0f, -1.0f}));
  EXPECT_EQ(blocks.vector(3), (std::vector<float>{5.0f, -5.0f}));
  EXPECT_EQ(blocks.vector(6), (std::vector<float>{8.0f, -8.0f}));
  blocks.clear();
  EXPECT_EQ(blocks.size(), 0u);
}

}  // namespace
}  // namespace tarnwick::vectors
