#include "tarnwick/text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::text {
namespace {

// One U+FFFD per maximal ill-formed subpart, as the Unicode standard
// recommends (and CPython's "replace" decoding does).
TEST(Utf8Lossy, ReplacesEachMaximalIllFormedSubpart) {
  const std::string kR = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"", ""},
      {"plain \xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80", "plain \xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80"},
      {"\xE2\x82" "A", kR + "A"},                   // a sequence cut short by an ASCII byte
      {"\xFF", kR},                                  // a byte that starts nothing
      {"\xC0\xAF", kR + kR},                         // overlong lead, then a lone continuation
      {"\xED\xA0\x80", kR + kR + kR},                // a surrogate
      {"\xF0\x9F\x98", kR},                          // cut short by the end
      {"a\x80\x80" "b", "a" + kR + kR + "b"},        // lone continuations
      {"\xF4\x90\x80\x80", kR + kR + kR + kR},       // above U+10FFFF
      {"\xE0\x80\xAF", kR + kR + kR},                // overlong three-byte form
  };
  for (const Case& test_case : cases) EXPECT_EQ(to_utf8_lossy(test_case.bytes), test_case.text) << test_case.bytes;
}

// The one reading step under the lossy decoder, the strict decoder and the
// stored-response fault texts: what a unit is, and whether the bytes ended
// inside it.
TEST(Utf8Unit, ReadsWellFormedSequencesAndMaximalFaults) {
  struct Case {
    std::string bytes;
    char32_t code_point;
    std::size_t length;
    bool is_valid;
    bool is_cut;
  };
  const Case cases[] = {
      {"A", U'A', 1, true, false},
      {"\xC3\xA9", U'\u00E9', 2, true, false},
      {"\xE2\x82\xAC", U'\u20AC', 3, true, false},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4, true, false},
      {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4, true, false},
      {"\xFF", 0xFFFD, 1, false, false},
      {"\x80", 0xFFFD, 1, false, false},
      {"\xC1\xBF", 0xFFFD, 1, false, false},          // overlong lead
      {"\xE0\x9F\xBF", 0xFFFD, 1, false, false},      // overlong second byte
      {"\xED\xA0\x80", 0xFFFD, 1, false, false},      // surrogate
      {"\xE2\x82" "A", 0xFFFD, 2, false, false},        // broken by ASCII
      {"\xF0\x9F\x98", 0xFFFD, 3, false, true},        // the bytes end inside
      {"\xC3", 0xFFFD, 1, false, true},
  };
  for (const Case& test_case : cases) {
    const Utf8Unit unit = read_utf8_unit(test_case.bytes, 0);
    EXPECT_EQ(unit.code_point, test_case.code_point) << test_case.bytes;
    EXPECT_EQ(unit.length, test_case.length) << test_case.bytes;
    EXPECT_EQ(unit.is_valid, test_case.is_valid) << test_case.bytes;
    EXPECT_EQ(unit.is_cut, test_case.is_cut) << test_case.bytes;
    const DecodedCodePoint decoded = decode_utf8_at(test_case.bytes, 0);
    EXPECT_EQ(decoded.length, test_case.is_valid ? test_case.length : 1u) << test_case.bytes;
    if (test_case.is_valid) {
      std::string encoded;
      append_utf8(encoded, test_case.code_point);
      EXPECT_EQ(encoded, test_case.bytes);
    }
  }
}

}  // namespace
}  // namespace tarnwick::text
