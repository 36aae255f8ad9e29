#include <cstdint>

#include "tarnwick/text/boundaries.hpp"
#include "tarnwick/text/utf8.hpp"

namespace tarnwick::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// What may follow a lead byte: the range of its second byte (narrower than
// 80..BF where the shortest form, surrogates or the U+10FFFF bound forbid
// some), how many continuation bytes it takes, and the bits it contributes.
struct Lead {
  unsigned char low = 0;
  unsigned char high = 0;
  std::size_t continuations = 0;
  char32_t bits = 0;
};

Lead lead_of(unsigned char byte) noexcept {
  if (byte >= 0xC2 && byte <= 0xDF) return {0x80, 0xBF, 1, byte & 0x1Fu};
  if (byte == 0xE0) return {0xA0, 0xBF, 2, 0};                 // no overlong forms
  if (byte == 0xED) return {0x80, 0x9F, 2, byte & 0x0Fu};      // no surrogates
  if (byte >= 0xE1 && byte <= 0xEF) return {0x80, 0xBF, 2, byte & 0x0Fu};
  if (byte == 0xF0) return {0x90, 0xBF, 3, 0};                 // no overlong forms
  if (byte == 0xF4) return {0x80, 0x8F, 3, byte & 0x07u};      // nothing above U+10FFFF
  if (byte >= 0xF1 && byte <= 0xF3) return {0x80, 0xBF, 3, byte & 0x07u};
  return {};
}

// The same without the checks of shortest form, surrogates and range: the
// lead byte alone says how many continuation bytes follow.
Lead lenient_lead_of(unsigned char byte) noexcept {
  if (byte >= 0xF0) return {0x80, 0xBF, 3, byte & 0x07u};
  if (byte >= 0xE0) return {0x80, 0xBF, 2, byte & 0x0Fu};
  if (byte >= 0xC0) return {0x80, 0xBF, 1, byte & 0x1Fu};
  return {};
}

// The sequence at `at` that `lead` (of a lead byte there) describes.
Utf8Unit read_sequence(std::string_view bytes, std::size_t at, const Lead& lead) noexcept {
  char32_t value = lead.bits;
  for (std::size_t count = 1; count <= lead.continuations; ++count) {
    if (at + count >= bytes.size()) return {kReplacement, count, false, true};
    const auto next = static_cast<unsigned char>(bytes[at + count]);
    const unsigned char low = count == 1 ? lead.low : 0x80;
    const unsigned char high = count == 1 ? lead.high : 0xBF;
    if (next < low || next > high) return {kReplacement, count, false, false};
    value = (value << 6) | (next & 0x3Fu);
  }
  return {value, lead.continuations + 1, true, false};
}

}  // namespace

Utf8Unit read_utf8_unit(std::string_view bytes, std::size_t at) noexcept {
  const auto byte = static_cast<unsigned char>(bytes[at]);
  if (byte < 0x80) return {byte, 1, true, false};
  const Lead lead = lead_of(byte);
  if (lead.continuations == 0) return {kReplacement, 1, false, false};
  return read_sequence(bytes, at, lead);
}

DecodedCodePoint decode_utf8_at(std::string_view bytes, std::size_t at) noexcept {
  const Utf8Unit unit = read_utf8_unit(bytes, at);
  if (!unit.is_valid) return {kReplacement, 1};
  return {unit.code_point, unit.length};
}

DecodedCodePoint decode_utf8_lenient_sequence_at(std::string_view bytes, std::size_t at) noexcept {
  const auto byte = static_cast<unsigned char>(bytes[at]);
  const Lead lead = lenient_lead_of(byte);
  if (lead.continuations == 0) return {byte, 1};
  const Utf8Unit unit = read_sequence(bytes, at, lead);
  if (!unit.is_valid) return {byte, 1};
  return {unit.code_point, unit.length};
}

std::size_t encode_utf8(char* out, char32_t code_point) noexcept {
  if (code_point < 0x80) {
    out[0] = static_cast<char>(code_point);
    return 1;
  }
  if (code_point < 0x800) {
    out[0] = static_cast<char>(0xC0 | (code_point >> 6));
    out[1] = static_cast<char>(0x80 | (code_point & 0x3F));
    return 2;
  }
  if (code_point < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (code_point >> 12));
    out[1] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (code_point & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (code_point >> 18));
  out[1] = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (code_point & 0x3F));
  return 4;
}

void append_utf8(std::string& out, char32_t code_point) {
  char bytes[4];
  out.append(bytes, encode_utf8(bytes, code_point));
}

std::string_view prefix_on_boundary(std::string_view text, std::size_t max_bytes) noexcept {
  if (text.size() <= max_bytes) return text;
  // The start of the character that the cut would split.
  return text.substr(0, boundary_at_or_before(text, max_bytes));
}

std::string to_utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  static constexpr std::string_view kReplacementBytes = "\xEF\xBF\xBD";
  std::string text;
  text.reserve(bytes.size() + 16);
  std::size_t at = 0;
  while (at < bytes.size()) {
    const Utf8Unit unit = read_utf8_unit(bytes, at);
    if (unit.is_valid) {
      text.append(bytes.substr(at, unit.length));
    } else {
      text.append(kReplacementBytes);
    }
    at += unit.length;
  }
  return text;
}

}  // namespace tarnwick::text
