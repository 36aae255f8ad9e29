// The scores of a VectorStoreMemory's entries: every one the bits of the
// plain loop (single-precision sums in component order over the common
// prefix), whether the entry sits in an eight-lane block or is scored alone.
#include "embedded_messages.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace tarnwick::memory {
namespace {

float reference_score(const std::vector<float>& query, const std::vector<float>& entry) {
  const std::size_t length = std::min(query.size(), entry.size());
  float dot = 0.0F;
  float query_squared = 0.0F;
  float entry_squared = 0.0F;
  for (std::size_t component = 0; component < length; ++component) {
    dot += query[component] * entry[component];
    query_squared += query[component] * query[component];
    entry_squared += entry[component] * entry[component];
  }
  if (length == 0 || query_squared == 0.0F || entry_squared == 0.0F) return 0.0F;
  return dot / (std::sqrt(entry_squared) * std::sqrt(query_squared));
}

// Wide exponents: a sum taken in another order would round differently.
std::vector<float> random_vector(std::mt19937& generator, std::size_t length) {
  std::uniform_real_distribution<float> mantissa(-1.0F, 1.0F);
  std::uniform_int_distribution<int> exponent(-20, 20);
  std::vector<float> vector(length);
  for (float& component : vector) component = std::ldexp(mantissa(generator), exponent(generator));
  return vector;
}

TEST(EmbeddedMessages, EveryScoreHasTheBitsOfTheInOrderLoop) {
  std::mt19937 generator(82);
  constexpr std::size_t kCommon = 37;
  // 29 entries: several blocks and a partial one, some of other lengths
  // (scored alone), one all zero. 20,000: the scan is cut into ranges run
  // on several threads, which must not change a score.
  for (const std::size_t count : {std::size_t{29}, std::size_t{20000}}) {
    EmbeddedMessages messages;
    std::vector<std::vector<float>> vectors;
    for (std::size_t index = 0; index < count; ++index) {
      const std::size_t length = index % 7 == 3 ? 11 + index % 29 : kCommon;
      vectors.push_back(index == 5 ? std::vector<float>(kCommon, 0.0F) : random_vector(generator, length));
      messages.add(core::Message::from_text(core::Role::kUser, "m"), vectors.back());
    }
    for (const std::size_t query_length :
         {std::size_t{0}, std::size_t{1}, std::size_t{20}, kCommon, std::size_t{60}}) {
      const std::vector<float> query = random_vector(generator, query_length);
      const std::vector<float> scores = messages.scores(query);
      ASSERT_EQ(scores.size(), vectors.size());
      for (std::size_t index = 0; index < vectors.size(); ++index) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(scores[index]),
                  std::bit_cast<std::uint32_t>(reference_score(query, vectors[index])))
            << "entry " << index << " of " << count << ", query of " << query_length;
      }
    }
  }
}

}  // namespace
}  // namespace tarnwick::memory
