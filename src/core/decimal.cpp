/*
 * Adds two 64-bit numbers in 128 bits, so the sum cannot wrap, and writes its digits from the last
 * backwards.
 */
#include "tarnwick/core/decimal.hpp"

namespace tarnwick::core {

std::string sum_decimal(std::uint64_t a, std::uint64_t b) {
  unsigned __int128 sum = static_cast<unsigned __int128>(a) + b;
  // 2 * (2^64 - 1) has 20 digits.
  char digits[40];
  char* end = digits + sizeof digits;
  char* cursor = end;
  // Runs once even for 0, giving "0".
  do {
    *--cursor = static_cast<char>('0' + static_cast<int>(sum % 10));
    sum /= 10;
  } while (sum != 0);
  return std::string(cursor, end);
}

}  // namespace tarnwick::core
