#include "tarnwick/text/utf8.hpp"

#include "utf8_kernels.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

namespace tarnwick::text {
namespace {

// The oracle: decodes each sequence to its code point and checks the value
// (shortest form, no surrogate, at most U+10FFFF).
bool oracle(const std::string& bytes) {
  std::size_t index = 0;
  while (index < bytes.size()) {
    unsigned lead = static_cast<unsigned char>(bytes[index]);
    std::size_t length;
    std::uint32_t code_point;
    std::uint32_t minimum;
    if (lead < 0x80) {
      ++index;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, code_point = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, code_point = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, code_point = lead & 0x07, minimum = 0x10000;
    } else {
      return false;
    }
    if (index + length > bytes.size()) return false;
    for (std::size_t offset = 1; offset < length; ++offset) {
      unsigned byte = static_cast<unsigned char>(bytes[index + offset]);
      if ((byte & 0xC0) != 0x80) return false;
      code_point = (code_point << 6) | (byte & 0x3F);
    }
    if (code_point < minimum || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) return false;
    index += length;
  }
  return true;
}

// Every kernel the processor can run, and the public function.
bool all_agree(const std::string& text, bool expected) {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = begin + text.size();
  bool agree = is_valid_utf8(text) == expected && utf8_internal::is_valid_utf8_scalar(begin, end) == expected;
#if defined(__x86_64__)
  if (__builtin_cpu_supports("ssse3")) agree = agree && utf8_internal::is_valid_utf8_ssse3(begin, end) == expected;
  if (__builtin_cpu_supports("avx2")) agree = agree && utf8_internal::is_valid_utf8_avx2(begin, end) == expected;
#endif
  return agree;
}

// Places `sequence` around the sixteen- and thirty-two-byte block
// boundaries, among ASCII and among valid multi-byte characters.
void expect_agreement(const std::string& sequence) {
  bool expected = oracle(sequence);
  for (std::size_t offset : {0, 15, 30}) {
    std::string ascii = std::string(offset, 'a') + sequence + "bc";
    ASSERT_TRUE(all_agree(ascii, expected)) << testing::PrintToString(ascii);
  }
  std::string mixed = std::string(13, 'x') + "\xc3\xa9" + sequence + "\xe2\x82\xac";
  ASSERT_TRUE(all_agree(mixed, oracle(mixed))) << testing::PrintToString(mixed);
  ASSERT_TRUE(all_agree(sequence, expected));
}

TEST(Utf8, AcceptsAnEmptyInputWithoutData) {
  // A default string_view has a null data pointer.
  const unsigned char* none = nullptr;
  EXPECT_TRUE(is_valid_utf8(std::string_view()));
  EXPECT_TRUE(utf8_internal::is_valid_utf8_scalar(none, none));
#if defined(__x86_64__)
  if (__builtin_cpu_supports("ssse3")) {
    EXPECT_TRUE(utf8_internal::is_valid_utf8_ssse3(none, none));
  }
  if (__builtin_cpu_supports("avx2")) {
    EXPECT_TRUE(utf8_internal::is_valid_utf8_avx2(none, none));
  }
#endif
}

TEST(Utf8, AgreesWithTheOracleOnEveryShortSequence) {
  for (unsigned first = 0; first < 256; ++first) {
    for (unsigned second = 0; second < 256; ++second) {
      expect_agreement(std::string{static_cast<char>(first), static_cast<char>(second)});
    }
  }
  // Three bytes after every lead byte that starts one, all second and
  // third bytes around the edges of the continuation range.
  const unsigned edges[] = {0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
  for (unsigned first = 0xC0; first < 256; ++first) {
    for (unsigned second = 0; second < 256; ++second) {
      for (unsigned third : edges) {
        std::string three{static_cast<char>(first), static_cast<char>(second), static_cast<char>(third)};
        expect_agreement(three);
        for (unsigned fourth : edges) expect_agreement(three + static_cast<char>(fourth));
      }
    }
  }
}

TEST(Utf8, AgreesWithTheOracleOnRandomTexts) {
  std::mt19937 random(7);
  const std::string pieces[] = {"a", "0", " ", "\xc3\xa9", "\xe2\x82\xac", "\xe6\x9d\xb1", "\xf0\x9f\x98\x80",
                                "\xf4\x8f\xbf\xbf", "\xed\x9f\xbf", "\xee\x80\x80"};
  for (int text_idx = 0; text_idx < 20000; ++text_idx) {
    std::string text;
    std::size_t length = random() % 100;
    while (text.size() < length) {
      if (random() % 40 == 0) {
        text += static_cast<char>(random() % 256);  // now and then a stray byte
      } else {
        text += pieces[random() % std::size(pieces)];
      }
    }
    ASSERT_TRUE(all_agree(text, oracle(text))) << testing::PrintToString(text);
  }
}

TEST(Utf8, RefusesTheMalformedClasses) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("\xf4\x8f\xbf\xbf"));    // U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));   // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));       // a surrogate
  EXPECT_FALSE(is_valid_utf8("\xc1\xbf"));           // overlong
  EXPECT_FALSE(is_valid_utf8("\xe0\x9f\xbf"));       // overlong
  EXPECT_FALSE(is_valid_utf8("\xf0\x8f\xbf\xbf"));   // overlong
  EXPECT_FALSE(is_valid_utf8(std::string(15, 'a') + "\xe2\x82"));  // cut at the end
  EXPECT_FALSE(is_valid_utf8(std::string(16, 'a') + "\x80"));
}

TEST(Utf8, LenientDecodingLandsEveryByteAndAgreesOnWellFormedText) {
  struct Case {
    std::string bytes;
    char32_t code_point;
    std::size_t length;
  };
  const Case cases[] = {
      {"a", 'a', 1},
      {"\xc3\xa9", 0xE9, 2},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xc0\xa0", 0x20, 2},                // overlong space
      {"\xed\xa0\x80", 0xD800, 3},          // a surrogate
      {"\xf4\x90\x80\x80", 0x110000, 4},   // past U+10FFFF
      {"\xf8\x80\x80\xa0", 0x20, 4},       // a lead past F4 keeps its low three bits
      {"\xff\xbf\xbf\xbf", 0x1FFFFF, 4},
      {"\x85", 0x85, 1},                      // a stray continuation byte is its own value
      {"\xe2\x82", 0xE2, 1},                 // cut short
      {"\xc3" "A", 0xC3, 1},                  // no continuation byte
  };
  for (const Case& item : cases) {
    const DecodedCodePoint decoded = decode_utf8_lenient_at(item.bytes, 0);
    EXPECT_EQ(decoded.code_point, item.code_point) << testing::PrintToString(item.bytes);
    EXPECT_EQ(decoded.length, item.length) << testing::PrintToString(item.bytes);
  }
  const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xed\x9f\xbf";
  for (std::size_t at = 0; at < text.size(); at += decode_utf8_at(text, at).length) {
    const DecodedCodePoint strict = decode_utf8_at(text, at);
    const DecodedCodePoint lenient = decode_utf8_lenient_at(text, at);
    EXPECT_EQ(lenient.code_point, strict.code_point);
    EXPECT_EQ(lenient.length, strict.length);
  }
}

}  // namespace
}  // namespace tarnwick::text
