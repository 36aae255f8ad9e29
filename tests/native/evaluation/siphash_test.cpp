/*
 * Checks SipHash13 against fixed expected values and against itself. hash_whole feeds the bytes in
 * a single update and gives the reference for the second test, which feeds the same bytes in three
 * updates before calling finish.
 */
#include "tarnwick/evaluation/siphash.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

namespace tarnwick::evaluation {
namespace {

std::uint64_t hash_whole(std::string_view bytes) {
  SipHash13 hasher(std::array<std::uint8_t, 16>{});
  hasher.update(bytes);
  return hasher.finish();
}

// CPython's hash() of the same bytes with PYTHONHASHSEED=0 (a zero key).
TEST(SipHash13, MatchesCPythonWithAZeroKey) {
  EXPECT_EQ(hash_whole("\xff"), 3476900567878811119u);
  EXPECT_EQ(hash_whole("q\xffx\xffy\xff"), 15422179924348577613u);
  // SipHash takes its input in 8-byte words: this is exactly one word, the next input is two words
  // and one byte over.
  EXPECT_EQ(hash_whole("abcdefgh"), 4574395652268504554u);
  EXPECT_EQ(hash_whole("abcdefghijklmnopq"), 7044894726457044172u);
  std::string counting;
  // Starts with a zero byte, so the length has to come from the string, not from a terminator.
  for (int byte = 0; byte < 64; ++byte) counting.push_back(static_cast<char>(byte));
  EXPECT_EQ(hash_whole(counting), 8493894268803903686u);
}

TEST(SipHash13, PiecesHashAsTheirConcatenation) {
  std::string text;
  // The cast keeps the low eight bits: 37 * 7 = 259 is stored as 3.
  for (int byte = 0; byte < 100; ++byte) text.push_back(static_cast<char>(byte * 7));
  const std::uint64_t whole = hash_whole(text);
  // Steps of 3 and 5 put the cuts at many offsets within a word. Empty pieces occur too, as when
  // `first` is 0 or `second` equals `first`.
  for (std::size_t first = 0; first <= text.size(); first += 3) {
    for (std::size_t second = first; second <= text.size(); second += 5) {
      SipHash13 hasher(std::array<std::uint8_t, 16>{});
      hasher.update(std::string_view(text).substr(0, first));
      hasher.update(std::string_view(text).substr(first, second - first));
      hasher.update(std::string_view(text).substr(second));
      ASSERT_EQ(hasher.finish(), whole) << first << " " << second;
    }
  }
}

}  // namespace
}  // namespace tarnwick::evaluation
