#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tarnwick/postgres/binary_array.hpp"

namespace tarnwick::postgres {
namespace {

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (const int value : values) out.push_back(static_cast<char>(value));
  return out;
}

TEST(PgBinaryArray, ArraysAreInTheFormArrayRecvReads) {
  BinaryArray texts(kTextOid);
  texts.add("ab");
  texts.add("");
  const PgParam param = texts.take(kTextArrayOid);
  EXPECT_TRUE(param.is_binary);
  EXPECT_EQ(param.type, kTextArrayOid);
  // One dimension, no nulls, element type 25; 2 elements from index 1;
  // then each element's length and bytes.
  EXPECT_EQ(param.text, bytes({0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 25, 0, 0, 0, 2, 0, 0, 0, 1,  //
                               0, 0, 0, 2, 'a', 'b', 0, 0, 0, 0}));
  // Taken, the array starts again empty: no dimensions at all.
  const PgParam empty = texts.take();
  EXPECT_EQ(empty.type, 0u);
  EXPECT_EQ(empty.text, bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 25}));
}

TEST(PgBinaryArray, ElementsOfJsonbAndVectors) {
  EXPECT_EQ(jsonb_element("{}"), bytes({1, '{', '}'}));
  struct Case {
    std::vector<float> components;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, bytes({0, 0, 0, 0})},
      {{1.0f, -0.0f}, bytes({0, 2, 0, 0, 0x3F, static_cast<char>(0x80), 0, 0, static_cast<char>(0x80), 0, 0, 0})},
      // The smallest subnormal and the largest finite float keep their bits.
      {{std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::max()},
       bytes({0, 2, 0, 0, 0, 0, 0, 1, 0x7F, 0x7F, static_cast<char>(0xFF), static_cast<char>(0xFF)})},
  };
  for (const Case& each : cases) EXPECT_EQ(float4_vector_element(each.components), each.expected);
}

}  // namespace
}  // namespace tarnwick::postgres
