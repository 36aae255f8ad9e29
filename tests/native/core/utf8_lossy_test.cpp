#include "tarnwick/core/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::core {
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

}  // namespace
}  // namespace tarnwick::core
