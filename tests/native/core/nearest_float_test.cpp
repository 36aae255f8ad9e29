/*
 * Checks the narrowing of a double to the nearest float, including values beyond the float range,
 * which become infinity instead of being refused.
 */
#include "tarnwick/core/nearest_float.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tarnwick::core {
namespace {

TEST(NearestFloat, RoundsToNearestOverTheWholeDoubleRange) {
  constexpr double kLargest = std::numeric_limits<float>::max();
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  struct Case {
    double value;
    float nearest;
  };
  // Near the top, floats are 2^104 apart, so adding 2^102 stays below the midpoint, while adding
  // 2^103 lands on it and goes to infinity.
  const Case cases[] = {
      {0.1, 0.1f},
      {-2.5, -2.5f},
      {1e-46, 0.0f},
      {kLargest, std::numeric_limits<float>::max()},
      // Up to halfway to 2^128 the largest float is nearest; from there on, infinity.
      {kLargest + 0x1p102, std::numeric_limits<float>::max()},
      {-(kLargest + 0x1p102), -std::numeric_limits<float>::max()},
      {kLargest + 0x1p103, kInfinity},
      {1e39, kInfinity},
      {-1e300, -kInfinity},
      {std::numeric_limits<double>::infinity(), kInfinity},
  };
  for (const Case& item : cases) EXPECT_EQ(nearest_float(item.value), item.nearest) << item.value;
  // NaN equals nothing and -0.0 equals 0.0, so neither could be checked by the table's comparison.
  EXPECT_TRUE(std::isnan(nearest_float(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_TRUE(std::signbit(nearest_float(-0.0)));
}

}  // namespace
}  // namespace tarnwick::core
