// The Unicode character classes the splitters test, from ICU.
#pragma once

namespace tarnwick::splitters::internal {

// Alphabetic, or a number (general category Nd, Nl or No).
bool is_alphanumeric(char32_t code_point) noexcept;

// General category L (a letter).
bool is_letter(char32_t code_point) noexcept;
// General category L (a letter) or N (a number).
bool is_letter_or_number(char32_t code_point) noexcept;
// General category L, M (a mark) or N.
bool is_letter_mark_or_number(char32_t code_point) noexcept;

}  // namespace tarnwick::splitters::internal
