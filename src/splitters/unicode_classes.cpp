/*
 * Classes a code point as alphanumeric through ICU's property and category lookups.
 */
#include "unicode_classes.hpp"

#include <unicode/uchar.h>

namespace tarnwick::splitters::internal {

bool is_alphanumeric(char32_t code_point) noexcept {
  const auto character = static_cast<UChar32>(code_point);
  if (u_hasBinaryProperty(character, UCHAR_ALPHABETIC)) return true;
  // Decimal digits are not Alphabetic, so '7' (Nd), like U+00B2 (No), passes only by its category.
  const auto category = u_charType(character);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

}  // namespace tarnwick::splitters::internal
