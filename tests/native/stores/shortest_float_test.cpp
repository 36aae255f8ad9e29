/*
 * Checks how single-precision floats are written as text and how random UUIDs are formed. Both are
 * plain functions tested on their returned strings.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tarnwick/retrieval/remote_wire.hpp"

namespace tarnwick::retrieval {
namespace {

TEST(ShortestFloat, WritesPositionalShortestDigits) {
  struct Case {
    float value;
    const char* text;
  };
  // The digits are the fewest that read back as the same float: the largest is 34028235 followed
  // by 31 zeros, not its exact decimal value. No exponent is used at either extreme, and negative
  // zero keeps its sign.
  const std::vector<Case> cases = {
      {1.0f, "1"},
      {-0.5f, "-0.5"},
      {0.0000001f, "0.0000001"},
      {0.0f, "0"},
      {-0.0f, "-0"},
      {0.1f, "0.1"},
      {16777216.0f, "16777216"},
      {1e10f, "10000000000"},
      {123.456f, "123.456"},
      {std::numeric_limits<float>::denorm_min(), "0.000000000000000000000000000000000000000000001"},
      {std::numeric_limits<float>::max(), "340282350000000000000000000000000000000"},
      {std::nanf(""), "NaN"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
  };
  for (const Case& entry : cases) EXPECT_EQ(shortest_float_text(entry.value), entry.text);
}

TEST(RandomUuid, IsVersionFourLowerCaseAndFresh) {
  const std::string first = random_uuid_v4();
  // Stops the test on a wrong length, since fixed positions are indexed next.
  ASSERT_EQ(first.size(), 36u);
  EXPECT_EQ(first[14], '4');
  // The variant's top two bits are 10, leaving 8, 9, a or b.
  EXPECT_NE(std::string("89ab").find(first[19]), std::string::npos);
  for (const std::size_t dash : {8u, 13u, 18u, 23u}) EXPECT_EQ(first[dash], '-');
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef-"), std::string::npos);
  EXPECT_NE(first, random_uuid_v4());
}

}  // namespace
}  // namespace tarnwick::retrieval
