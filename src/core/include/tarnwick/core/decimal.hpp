// Exact decimal formatting of unsigned sums. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace tarnwick::core {

// Returns the decimal digits of a + b, without sign or leading zeros ("0" for
// zero). The sum is exact: values above 2^64 - 1 are never wrapped.
std::string sum_decimal(std::uint64_t a, std::uint64_t b);

}  // namespace tarnwick::core
