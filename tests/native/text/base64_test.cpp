/*
 * Pins down the base64 decoder and encoder by exact results. The decoder writes into an output
 * string and returns no value on success or a refusal text, so the tests compare both. One table
 * fixes which forms are accepted and how the others are refused. A second test builds its input by
 * hand, so the decoder is checked without relying on the encoder. The last test fixes the
 * encoder's output by table, then feeds it back through the decoder.
 */
#include "tarnwick/text/base64.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

namespace tarnwick::text {
namespace {

struct Base64Case {
  const char* input;
  Base64Alphabet alphabet;
  Base64Padding padding;
  // Left empty in refusal rows, where the content of the output string is not checked.
  std::optional<std::string> bytes;    // when accepted
  std::optional<std::string> refusal;  // when refused
};

constexpr auto kStd = Base64Alphabet::kStandard;
constexpr auto kUrl = Base64Alphabet::kUrlSafe;
constexpr auto kPad = Base64Padding::kRequired;
constexpr auto kBare = Base64Padding::kForbidden;

TEST(Base64, DecodesExactlyTheCanonicalForms) {
  // Leftover bits decide the "invalid last symbol" rows: in "Zm9vYh==" the h is 33, binary 100001,
  // and its low four bits belong to no byte, so only g (32, 100000) is accepted there. The newline
  // row has nine characters, so its length is reported, not the newline.
  const Base64Case cases[] = {
      {"", kStd, kPad, "", std::nullopt},
      {"", kUrl, kBare, "", std::nullopt},
      {"Zm9vYmFy", kStd, kPad, "foobar", std::nullopt},
      {"Zm9vYg==", kStd, kPad, "foob", std::nullopt},
      {"Zm9vYmE=", kStd, kPad, "fooba", std::nullopt},
      {"Zm9vYg", kUrl, kBare, "foob", std::nullopt},
      {"Zm9vYmE", kUrl, kBare, "fooba", std::nullopt},
      {"+/8=", kStd, kPad, "\xfb\xff", std::nullopt},
      {"-_8", kUrl, kBare, "\xfb\xff", std::nullopt},
      // the other alphabet's symbols
      {"-_8=", kStd, kPad, std::nullopt, "invalid byte 45 at offset 0"},
      {"+/8", kUrl, kBare, std::nullopt, "invalid byte 43 at offset 0"},
      // padding that is missing, extra, or where it is not wanted
      {"Zm9vYg", kStd, kPad, std::nullopt, "invalid length"},
      {"Zm9vYg=", kStd, kPad, std::nullopt, "invalid length"},
      {"Zm9vY===", kStd, kPad, std::nullopt, "invalid padding"},
      {"Zm9v====", kStd, kPad, std::nullopt, "invalid padding"},
      {"Zm=vYg==", kStd, kPad, std::nullopt, "invalid padding"},
      {"Zm9vYg==", kUrl, kBare, std::nullopt, "invalid padding"},
      {"Zm9vY", kUrl, kBare, std::nullopt, "invalid length"},
      // bits beyond the encoded bytes must be zero
      {"Zm9vYh==", kStd, kPad, std::nullopt, "invalid last symbol 104 at offset 5"},
      {"Zm9vYmF=", kStd, kPad, std::nullopt, "invalid last symbol 70 at offset 6"},
      {"Zm9vYh", kUrl, kBare, std::nullopt, "invalid last symbol 104 at offset 5"},
      // white space is the caller's to remove
      {"Zm9v\nYmFy", kStd, kPad, std::nullopt, "invalid length"},
      {"Zm9v Ymc", kUrl, kBare, std::nullopt, "invalid byte 32 at offset 4"},
  };
  for (const Base64Case& item : cases) {
    std::string out;
    const std::optional<std::string> refusal = decode_base64(item.input, out, item.alphabet, item.padding);
    EXPECT_EQ(refusal, item.refusal) << item.input;
    if (item.bytes) {
      EXPECT_EQ(out, *item.bytes) << item.input;
    }
  }
}

TEST(Base64, EveryByteStringRoundTrips) {
  static constexpr char kSymbols[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  // One byte is appended at the end of each pass, so `bytes` holds exactly `length` bytes here and
  // every remainder modulo 3 occurs.
  for (int length = 0; length < 300; ++length) {
    std::string encoded;
    for (std::size_t at = 0; at < bytes.size(); at += 3) {
      const std::size_t count = std::min<std::size_t>(3, bytes.size() - at);
      std::uint32_t group = 0;
      for (std::size_t index = 0; index < count; ++index) {
        // The first byte lands in bits 16 to 23. Bytes missing from the last group stay zero, as
        // the canonical form requires.
        group |= std::uint32_t{static_cast<unsigned char>(bytes[at + index])} << (16 - 8 * index);
      }
      for (std::size_t index = 0; index < 4; ++index) {
        // A group of `count` bytes gives `count` + 1 symbols, then padding: "f" is 0x660000,
        // giving 25 (Z), 32 (g) and "==".
        encoded.push_back(index <= count ? kSymbols[(group >> (18 - 6 * index)) & 63] : '=');
      }
    }
    std::string decoded;
    ASSERT_EQ(decode_base64(encoded, decoded), std::nullopt) << encoded;
    EXPECT_EQ(decoded, bytes);
    // 97 is odd, so 256 consecutive lengths produce every byte value once.
    bytes.push_back(static_cast<char>(length * 97 + 13));
  }
}

TEST(Base64, EncodesTheOneCanonicalForm) {
  struct EncodeCase {
    // A std::string, because the row of three zero bytes needs an explicit length.
    std::string bytes;
    Base64Alphabet alphabet;
    Base64Padding padding;
    const char* encoded;
  };
  const EncodeCase cases[] = {
      {"", kStd, kPad, ""},
      {"f", kStd, kPad, "Zg=="},
      {"fo", kStd, kPad, "Zm8="},
      {"foo", kStd, kPad, "Zm9v"},
      {"foob", kStd, kPad, "Zm9vYg=="},
      {"foobar", kStd, kPad, "Zm9vYmFy"},
      {"foob", kUrl, kBare, "Zm9vYg"},
      {"fooba", kUrl, kBare, "Zm9vYmE"},
      {"\xfb\xff", kStd, kPad, "+/8="},
      {"\xfb\xff", kUrl, kBare, "-_8"},
      {std::string("\0\0\0", 3), kStd, kPad, "AAAA"},
  };
  for (const EncodeCase& item : cases) {
    EXPECT_EQ(encode_base64(item.bytes, item.alphabet, item.padding), item.encoded) << item.encoded;
  }
  std::string bytes;
  for (int length = 0; length < 40; ++length) {
    for (const auto alphabet : {kStd, kUrl}) {
      for (const auto padding : {kPad, kBare}) {
        std::string decoded;
        // Both calls must get the same alphabet and padding, since the decoder refuses the other
        // forms.
        ASSERT_EQ(decode_base64(encode_base64(bytes, alphabet, padding), decoded, alphabet, padding), std::nullopt);
        EXPECT_EQ(decoded, bytes);
      }
    }
    bytes.push_back(static_cast<char>(length * 89 + 7));
  }
}

}  // namespace
}  // namespace tarnwick::text
