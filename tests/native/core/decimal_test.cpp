/*
 * Checks that sum_decimal writes the exact sum of two unsigned 64-bit integers, even where it
 * needs a 65th bit: the largest value plus 1 must give 18446744073709551616 and not wrap round to
 * 0.
 */
#include "tarnwick/core/decimal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace tarnwick::core {
namespace {

TEST(SumDecimal, FormatsExactSums) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t a;
    std::uint64_t b;
    const char* digits;
  };
  const Case cases[] = {
      {0, 0, "0"},
      {2, 3, "5"},
      {9, 1, "10"},
      {kMax, 0, "18446744073709551615"},
      {kMax, 1, "18446744073709551616"},
      {kMax, kMax, "36893488147419103230"},
  };
  for (const Case& test_case : cases) {
    EXPECT_EQ(sum_decimal(test_case.a, test_case.b), test_case.digits) << test_case.a << " + " << test_case.b;
  }
}

}  // namespace
}  // namespace tarnwick::core
