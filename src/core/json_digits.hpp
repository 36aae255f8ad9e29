// The shortest decimal digits that read back to the same double, shared by
// the writer (JSON numbers) and the record wording (found values).
#pragma once

#include <charconv>
#include <cstddef>

namespace tarnwick::core {

// A finite double as sign, digits d1 d2 ... dn (no leading or trailing
// zeros, except "0" for zero) and point: value = 0.d1d2...dn * 10^point.
struct ShortestDigits {
  bool negative = false;
  char digits[24] = {};
  std::size_t length = 0;
  int point = 0;
};

// The same for a 32-bit float: the shortest digits that read back to the
// same float (not to the double it widens to).
template <typename Floating>
inline ShortestDigits shortest_digits(Floating value) {
  // Scientific form of the shortest round trip: "-d.ddde+XX".
  char text[40];
  auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific);
  ShortestDigits shortest;
  const char* p = text;
  if (*p == '-') {
    shortest.negative = true;
    ++p;
  }
  for (; p != result.ptr && *p != 'e'; ++p) {
    if (*p != '.') shortest.digits[shortest.length++] = *p;
  }
  int exponent = 0;
  if (p != result.ptr) std::from_chars(*(p + 1) == '+' ? p + 2 : p + 1, result.ptr, exponent);
  shortest.point = exponent + 1;
  return shortest;
}

}  // namespace tarnwick::core
