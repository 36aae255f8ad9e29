// UTF-8: checking, decoding, encoding and lossy reading, all as strict as
// the JSON reader: overlong forms, surrogates (U+D800 to U+DFFF) and values
// above U+10FFFF are malformed. The check uses the widest vector unit the
// processor offers. Pure; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick::text {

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

// One step of decoding that lands every byte in some character and never
// weighs what the bits make: a lead byte (C0 to FF) followed by the
// continuation bytes its form asks for is one character of those bits,
// overlong forms, surrogates and values past U+10FFFF included; any other
// byte is a character of its own whose code point is the byte's value. Equal
// to decode_utf8_at on well-formed text. For the template filters, which have
// always read malformed bytes this way. ASCII, most of what they read,
// costs no call. REQUIRES: at < bytes.size().
DecodedCodePoint decode_utf8_lenient_sequence_at(std::string_view bytes, std::size_t at) noexcept;
inline DecodedCodePoint decode_utf8_lenient_at(std::string_view bytes, std::size_t at) noexcept {
  const auto byte = static_cast<unsigned char>(bytes[at]);
  if (byte < 0x80) return {byte, 1};
  return decode_utf8_lenient_sequence_at(bytes, at);
}

// One step of reading that tells faults apart: a well-formed sequence at
// `at` (its code point and length), or the maximal ill-formed subpart there
// (the lead byte and as many continuation bytes as still fitted; U+FFFD),
// with `is_cut` when the bytes ended inside a sequence that fitted so far.
// REQUIRES: at < bytes.size().
struct Utf8Unit {
  char32_t code_point;
  std::size_t length;
  bool is_valid;
  bool is_cut;
};
Utf8Unit read_utf8_unit(std::string_view bytes, std::size_t at) noexcept;

// Writes the UTF-8 form of a Unicode scalar value to `out` (room for four
// bytes) and returns its length.
std::size_t encode_utf8(char* out, char32_t code_point) noexcept;
// Appends the UTF-8 form of a Unicode scalar value.
void append_utf8(std::string& out, char32_t code_point);

// The longest prefix of `text` of at most `max_bytes` bytes that ends on a
// character boundary.
std::string_view prefix_on_boundary(std::string_view text, std::size_t max_bytes) noexcept;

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

}  // namespace tarnwick::text
