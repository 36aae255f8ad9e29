// UTF-8 checking, as strict as the reader: overlong forms, surrogates
// (U+D800 to U+DFFF) and values above U+10FFFF are malformed. Uses the
// widest vector unit the processor offers. Pure; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick::core {

bool is_valid_utf8(std::string_view bytes) noexcept;

// One step of decoding: the code point of the sequence at `at` and its
// length in bytes. A byte that starts no well-formed sequence (by the rules
// above) is a unit of its own: U+FFFD, length 1.
// REQUIRES: at < bytes.size().
struct DecodedCodePoint {
  char32_t code_point;
  std::size_t length;
};
DecodedCodePoint decode_utf8_at(std::string_view bytes, std::size_t at) noexcept;

// The code points with the Unicode White_Space property, as inclusive ranges
// in ascending order.
struct CodePointRange {
  char32_t first;
  char32_t last;
};
inline constexpr CodePointRange kWhiteSpaceRanges[] = {
    {0x09, 0x0D}, {0x20, 0x20}, {0x85, 0x85}, {0xA0, 0xA0}, {0x1680, 0x1680}, {0x2000, 0x200A},
    {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000}};

constexpr bool is_white_space(char32_t code_point) noexcept {
  for (const CodePointRange& range : kWhiteSpaceRanges) {
    if (code_point < range.first) return false;
    if (code_point <= range.last) return true;
  }
  return false;
}

// `bytes` as UTF-8 text, every malformed sequence replaced by U+FFFD: one
// replacement per maximal ill-formed subpart (the lead byte and as many
// continuation bytes as still fitted), so "\xE2\x82" then "A" reads "\uFFFDA".
// For bodies of services that are quoted in error texts.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace tarnwick::core
