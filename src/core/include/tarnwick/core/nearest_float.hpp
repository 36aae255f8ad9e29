// A double narrowed to single precision as rounding to nearest gives it,
// defined over the whole double range (a plain cast of a value beyond the
// float range has no defined result). Pure; any thread.
#pragma once

#include <cmath>
#include <limits>

namespace tarnwick::core {

// The float nearest to `value`: NaN stays NaN; values beyond the float range
// round to the largest float up to halfway to the next power of two, and to
// infinity from there on (a tie rounds to the even infinity).
inline float nearest_float(double value) noexcept {
  constexpr double kLargest = std::numeric_limits<float>::max();
  // Halfway between the largest float and 2^128.
  constexpr double kOverflow = kLargest + 0x1p103;
  const double magnitude = std::fabs(value);
  if (std::isnan(value) || magnitude <= kLargest) return static_cast<float>(value);
  const float bound = magnitude < kOverflow ? std::numeric_limits<float>::max() : std::numeric_limits<float>::infinity();
  return std::signbit(value) ? -bound : bound;
}

}  // namespace tarnwick::core
