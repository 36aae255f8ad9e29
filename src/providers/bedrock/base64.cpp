/*
 * Turns base64 text into bytes in groups of four symbols, looking up each symbol in a table built
 * at compile time. A refusal comes back as the returned text and nullopt means success, so a
 * caller must test the result before reading `out`.
 */
#include "base64.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace tarnwick::providers::bedrock {
namespace {

constexpr std::uint8_t kInvalid = 0xff;

// Every entry starts as kInvalid, so one lookup tells a byte outside the alphabet, "=" included,
// from a real value of 0 to 63.
constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t value = 0; value < kAlphabet.size(); ++value) {
    table[static_cast<unsigned char>(kAlphabet[value])] = static_cast<std::uint8_t>(value);
  }
  return table;
}

constexpr std::array<std::uint8_t, 256> kTable = make_table();

}  // namespace

std::optional<std::string> decode_base64(std::string_view text, std::string& out) {
  out.clear();
  if (text.size() % 4 != 0) return "invalid length";
  // Sized as if there were no padding and trimmed at the end: "QQ==" gets 3 bytes here and keeps
  // 1.
  out.resize(text.size() / 4 * 3);
  std::size_t written = 0;
  for (std::size_t offset = 0; offset < text.size(); offset += 4) {
    const bool is_last = offset + 4 == text.size();
    std::size_t padding = 0;
    // Padding is recognised in the last group alone; a "=" anywhere else meets kInvalid below and
    // is refused.
    if (is_last) {
      padding = text[offset + 3] == '=' ? (text[offset + 2] == '=' ? 2 : 1) : 0;
    }
    std::uint32_t group = 0;
    for (std::size_t position = 0; position < 4 - padding; ++position) {
      const auto byte = static_cast<unsigned char>(text[offset + position]);
      const std::uint8_t value = kTable[byte];
      if (value == kInvalid) {
        if (byte == '=') return "invalid padding";
        return fmt::format("invalid byte {} at offset {}", byte, offset + position);
      }
      group |= std::uint32_t{value} << (18 - 6 * position);
    }
    // Bits of the last symbol that fall outside the decoded bytes must be zero.
    const std::uint32_t unused = padding == 2 ? 0xffffu : padding == 1 ? 0xffu : 0u;
    // "QR==" stops here: R is 17, so the group is 0x411000 and its low 16 bits are not zero.
    // "QQ==" gives 0x410000 and decodes to "A".
    if ((group & unused) != 0) {
      const std::size_t last = offset + 3 - padding;
      return fmt::format("invalid last symbol {} at offset {}", static_cast<unsigned char>(text[last]), last);
    }
    out[written++] = static_cast<char>(group >> 16);
    if (padding < 2) out[written++] = static_cast<char>((group >> 8) & 0xff);
    if (padding < 1) out[written++] = static_cast<char>(group & 0xff);
  }
  out.resize(written);
  return std::nullopt;
}

}  // namespace tarnwick::providers::bedrock
