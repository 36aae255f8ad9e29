// The Unicode character classes the splitters test, from ICU.
#pragma once

namespace tarnwick::splitters::internal {

// Alphabetic, or a number (general category Nd, Nl or No).
bool is_alphanumeric(char32_t code_point) noexcept;

}  // namespace tarnwick::splitters::internal
