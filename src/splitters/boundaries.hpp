// Character boundaries of UTF-8 text, as the splitters move cuts to them: a
// boundary is the start or end of the text or a byte that is no
// continuation byte (10xxxxxx). Bytes of malformed text still land on some
// boundary, so a cut never loops.
#pragma once

#include <cstddef>
#include <string_view>

namespace tarnwick::splitters::internal {

inline bool is_continuation(char byte) noexcept { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// `at`, or the first boundary after it. REQUIRES: at <= text.size().
inline std::size_t boundary_at_or_after(std::string_view text, std::size_t at) noexcept {
  while (at < text.size() && is_continuation(text[at])) ++at;
  return at;
}

// `at`, or the last boundary before it. REQUIRES: at <= text.size().
inline std::size_t boundary_at_or_before(std::string_view text, std::size_t at) noexcept {
  while (at > 0 && at < text.size() && is_continuation(text[at])) --at;
  return at;
}

// The boundary after the character that starts at `at`. REQUIRES: at < text.size().
inline std::size_t next_boundary(std::string_view text, std::size_t at) noexcept {
  return boundary_at_or_after(text, at + 1);
}

// The start of the character that ends at `at`. REQUIRES: at > 0.
inline std::size_t previous_boundary(std::string_view text, std::size_t at) noexcept {
  return boundary_at_or_before(text, at - 1);
}

}  // namespace tarnwick::splitters::internal
