// The Unicode character classes the splitters test, from ICU.
#pragma once

#include <unicode/uchar.h>

namespace tarnwick::splitters::internal {

// Alphabetic, or a number (general category Nd, Nl or No).
inline bool is_alphanumeric(char32_t code_point) noexcept {
  const auto character = static_cast<UChar32>(code_point);
  if (u_hasBinaryProperty(character, UCHAR_ALPHABETIC)) return true;
  const auto category = u_charType(character);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

// General category L (a letter) or N (a number).
inline bool is_letter_or_number(char32_t code_point) noexcept {
  return (U_GET_GC_MASK(static_cast<UChar32>(code_point)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}
// General category L, M (a mark) or N.
inline bool is_letter_mark_or_number(char32_t code_point) noexcept {
  return (U_GET_GC_MASK(static_cast<UChar32>(code_point)) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

}  // namespace tarnwick::splitters::internal
