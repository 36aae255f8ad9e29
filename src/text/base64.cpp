/*
 * Turns bytes into Base64 text and back, in the standard or the URL-safe alphabet, with "="
 * padding either required or forbidden. Both directions rest on the same two alphabet strings,
 * from which the decoder's lookup tables are built at compile time. The decoder accepts only the
 * text the encoder would write for the same settings, and it returns a description of bad input
 * instead of throwing.
 */
#include "tarnwick/text/base64.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace tarnwick::text {
namespace {

// Symbol values run from 0 to 63, so this marker cannot be mistaken for one.
constexpr std::uint8_t kNotInAlphabet = 0xff;

constexpr std::string_view kStandardAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafeAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::uint8_t, 256> make_symbol_table(std::string_view alphabet) {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = kNotInAlphabet;
  for (std::size_t value = 0; value < alphabet.size(); ++value) {
    table[static_cast<unsigned char>(alphabet[value])] = static_cast<std::uint8_t>(value);
  }
  return table;
}

constexpr std::array<std::uint8_t, 256> kStandardSymbols = make_symbol_table(kStandardAlphabet);
constexpr std::array<std::uint8_t, 256> kUrlSafeSymbols = make_symbol_table(kUrlSafeAlphabet);

}  // namespace

std::string encode_base64(std::string_view bytes, Base64Alphabet alphabet, Base64Padding padding) {
  const std::string_view symbols = alphabet == Base64Alphabet::kStandard ? kStandardAlphabet : kUrlSafeAlphabet;
  std::string encoded;
  encoded.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t at = 0; at < bytes.size(); at += 3) {
    const std::size_t count = std::min<std::size_t>(3, bytes.size() - at);
    std::uint32_t group = 0;
    for (std::size_t index = 0; index < 3; ++index) {
      // Missing bytes count as zero, which leaves the spare bits of the last symbol zero, as
      // `decode_base64` demands. The single byte 0x41 makes the group 0x410000 and the text
      // "QQ==".
      group = (group << 8) | (index < count ? static_cast<unsigned char>(bytes[at + index]) : 0u);
    }
    // A group of `count` bytes fills count + 1 symbols.
    for (std::size_t index = 0; index <= count; ++index) encoded.push_back(symbols[(group >> (18 - 6 * index)) & 63]);
    if (padding == Base64Padding::kRequired) encoded.append(3 - count, '=');
  }
  return encoded;
}

// Returns nullopt on success. After an error `out` may hold a partial result and must not be used.
// `text` must not view `out`, which is cleared before the text is read.
std::optional<std::string> decode_base64(std::string_view text, std::string& out, Base64Alphabet alphabet,
                                         Base64Padding padding) {
  const auto& symbols = alphabet == Base64Alphabet::kStandard ? kStandardSymbols : kUrlSafeSymbols;
  out.clear();
  // Symbols of the last group that carry no data: given as "=" (required
  // padding) or left out (forbidden padding).
  std::size_t missing = 0;
  if (padding == Base64Padding::kRequired) {
    if (text.size() % 4 != 0) return "invalid length";
    // The length is a multiple of 4 and not 0 here, so the last but one character exists.
    if (!text.empty() && text.back() == '=') missing = text[text.size() - 2] == '=' ? 2 : 1;
  } else {
    // One symbol left over carries 6 bits, too few for a byte.
    if (text.size() % 4 == 1) return "invalid length";
    // Lengths 6, 7 and 8 give 2, 1 and 0; the outer remainder turns the 4 of a full group into 0.
    missing = (4 - text.size() % 4) % 4;
  }
  const std::size_t data_symbols = padding == Base64Padding::kRequired ? text.size() - missing : text.size();
  out.resize((data_symbols + missing) / 4 * 3);
  std::size_t written = 0;
  for (std::size_t offset = 0; offset < data_symbols; offset += 4) {
    const std::size_t group_symbols = std::min<std::size_t>(4, data_symbols - offset);
    std::uint32_t group = 0;
    for (std::size_t position = 0; position < group_symbols; ++position) {
      const auto byte = static_cast<unsigned char>(text[offset + position]);
      const std::uint8_t value = symbols[byte];
      if (value == kNotInAlphabet) {
        if (byte == '=') return "invalid padding";
        return fmt::format("invalid byte {} at offset {}", byte, offset + position);
      }
      group |= std::uint32_t{value} << (18 - 6 * position);
    }
    // Bits of the last symbol that fall outside the decoded bytes must be zero.
    const std::size_t short_by = 4 - group_symbols;
    const std::uint32_t unused = short_by == 2 ? 0xffffu : short_by == 1 ? 0xffu : 0u;
    // "QR==" makes the group 0x411000, whose bit 0x1000 lies outside the one decoded byte. Without
    // this test it would decode to the same byte as "QQ==".
    if ((group & unused) != 0) {
      const std::size_t last = offset + group_symbols - 1;
      return fmt::format("invalid last symbol {} at offset {}", static_cast<unsigned char>(text[last]), last);
    }
    out[written++] = static_cast<char>(group >> 16);
    if (short_by < 2) out[written++] = static_cast<char>((group >> 8) & 0xff);
    if (short_by < 1) out[written++] = static_cast<char>(group & 0xff);
  }
  // The buffer was sized for full groups: "QQ==" reserves 3 bytes and writes 1.
  out.resize(written);
  return std::nullopt;
}

}  // namespace tarnwick::text
