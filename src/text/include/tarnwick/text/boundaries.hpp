// Character boundaries of UTF-8 text, found from the bytes alone: a boundary
// is the start or the end of the text or a byte that is no continuation byte
// (10xxxxxx). Nothing is decoded or checked, so the bytes of malformed text
// still land on some boundary and a loop that steps by them always ends: for
// code that must only never cut a character (cuts, counts, truncation).
// Decoding, with its rules for malformed sequences, is utf8.hpp's. Pure; any
// thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace tarnwick::text {

constexpr bool is_continuation_byte(char byte) noexcept { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// The length in bytes of the character that `lead` starts, as the byte
// announces it: 2, 3 or 4 for C0 to DF, E0 to EF, F0 to FF; 1 for ASCII and
// for a continuation byte, which starts nothing.
constexpr std::size_t char_length(char lead) noexcept {
  const auto byte = static_cast<unsigned char>(lead);
  return byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
}

// `at`, or the first boundary after it. REQUIRES: at <= text.size().
constexpr std::size_t boundary_at_or_after(std::string_view text, std::size_t at) noexcept {
  while (at < text.size() && is_continuation_byte(text[at])) ++at;
  return at;
}

// `at`, or the last boundary before it. REQUIRES: at <= text.size().
constexpr std::size_t boundary_at_or_before(std::string_view text, std::size_t at) noexcept {
  while (at > 0 && at < text.size() && is_continuation_byte(text[at])) --at;
  return at;
}

// The boundary after the character that starts at `at`. REQUIRES: at < text.size().
constexpr std::size_t next_boundary(std::string_view text, std::size_t at) noexcept {
  return boundary_at_or_after(text, at + 1);
}

// The start of the character that ends at `at`. REQUIRES: at > 0.
constexpr std::size_t previous_boundary(std::string_view text, std::size_t at) noexcept {
  return boundary_at_or_before(text, at - 1);
}

// Whether every byte of `text` is ASCII, so that each is a character.
constexpr bool is_ascii(std::string_view text) noexcept {
  for (const char byte : text) {
    if (static_cast<unsigned char>(byte) >= 0x80) return false;
  }
  return true;
}

// The longest start of `text` that holds at most `count` characters (with
// any continuation bytes it begins with).
constexpr std::string_view first_code_points(std::string_view text, std::size_t count) noexcept {
  std::size_t at = boundary_at_or_after(text, 0);
  for (; count > 0 && at < text.size(); --count) at = next_boundary(text, at);
  return text.substr(0, at);
}

// The characters of `text`: its bytes that are no continuation byte.
constexpr std::size_t count_code_points(std::string_view text) noexcept {
  std::size_t count = 0;
  for (const char byte : text) count += !is_continuation_byte(byte);
  return count;
}

}  // namespace tarnwick::text
