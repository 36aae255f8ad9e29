// Exact decimal formatting of unsigned sums. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace tarnwick::core {

// Returns the decimal digits of a + b, without sign or leading zeros ("0" for
// zero). The sum is exact: values above 2^64 - 1 are never wrapped.
inline std::string sum_decimal(std::uint64_t a, std::uint64_t b) {
  unsigned __int128 sum = static_cast<unsigned __int128>(a) + b;
  // 2 * (2^64 - 1) has 20 digits.
  char digits[40];
  char* end = digits + sizeof digits;
  char* cursor = end;
  do {
    *--cursor = static_cast<char>('0' + static_cast<int>(sum % 10));
    sum /= 10;
  } while (sum != 0);
  return std::string(cursor, end);
}

}  // namespace tarnwick::core
