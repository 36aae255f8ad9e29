/*
 * Compares edit_distance with edit_distance_by_table, which serves as the reference, on
 * pseudo-random texts. random_text and edited build the inputs from generators with fixed seeds
 * and plain modulo draws, so a failing pair comes up again on the next run. by_bytes sends the
 * same text through the byte overload. The last tests need no reference: their answers are plain
 * from the inputs, or the call has to throw.
 */
#include "edit_distance.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tarnwick/runtime/cancel.hpp"

namespace tarnwick::evaluation::detail {
namespace {

std::u32string random_text(std::mt19937_64& generator, std::size_t length, const std::u32string& alphabet) {
  std::u32string text(length, U'\0');
  for (char32_t& character : text) character = alphabet[generator() % alphabet.size()];
  return text;
}

// `text` after `edits` random insertions, deletions and substitutions.
std::u32string edited(std::mt19937_64& generator, std::u32string text, std::size_t edits,
                      const std::u32string& alphabet) {
  for (std::size_t edit = 0; edit < edits; ++edit) {
    // The position may equal text.size(), which only an insertion can use; the other two cases
    // test for it and then leave the text as it was. A substitution can also pick the character
    // already there. The distance to the starting text is therefore at most `edits`, often less.
    const std::size_t at = text.empty() ? 0 : generator() % (text.size() + 1);
    const char32_t character = alphabet[generator() % alphabet.size()];
    switch (generator() % 3) {
      case 0:
        text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), character);
        break;
      case 1:
        if (at < text.size()) text.erase(at, 1);
        break;
      default:
        if (at < text.size()) text[at] = character;
    }
  }
  return text;
}

std::uint64_t by_bytes(const std::u32string& a, const std::u32string& b) {
  // Each code point is narrowed to one byte, which keeps distinct characters distinct only below
  // 256, so callers have to stay with alphabets such as U"abcxyz".
  const std::vector<unsigned char> first(a.begin(), a.end());
  const std::vector<unsigned char> second(b.begin(), b.end());
  return edit_distance(std::span<const unsigned char>(first), std::span<const unsigned char>(second));
}

TEST(EditDistance, AgreesWithTheTableOnRandomTexts) {
  std::mt19937_64 generator(7);
  // The third alphabet mixes characters that take one to four bytes in UTF-8, so values far above
  // the byte range are compared too.
  const std::u32string alphabets[] = {U"ab", U"abcdefgh", U"a\u00e9\u4e2d\U0001F600\u03b1"};
  for (const std::u32string& alphabet : alphabets) {
    for (int round = 0; round < 400; ++round) {
      const std::u32string a = random_text(generator, generator() % 200, alphabet);
      const std::u32string b = random_text(generator, generator() % 200, alphabet);
      ASSERT_EQ(edit_distance(a, b), edit_distance_by_table(a, b));
    }
  }
}

TEST(EditDistance, BandsStayExactWhateverTheDistance) {
  // Near texts take the banded runs; the edits range from none to far more
  // than the first band, with lengths around the word edges.
  std::mt19937_64 generator(11);
  const std::u32string alphabet = U"abcd\u00e9\u4e2d";
  for (const std::size_t length : {65u, 127u, 128u, 129u, 300u, 1000u, 2100u}) {
    for (const std::size_t edits : {0u, 1u, 5u, 40u, 63u, 64u, 65u, 130u, 400u}) {
      const std::u32string a = random_text(generator, length, alphabet);
      const std::u32string b = edited(generator, a, edits, alphabet);
      ASSERT_EQ(edit_distance(a, b), edit_distance_by_table(a, b)) << length << " " << edits;
      // Swaps the arguments and makes the lengths differ. The letters x, y and z are not in the
      // alphabet, so they match nothing in `b`: with 0 edits the distance is exactly 3.
      ASSERT_EQ(edit_distance(b, a + U"xyz"), edit_distance_by_table(b, a + U"xyz")) << length << " " << edits;
    }
  }
}

TEST(EditDistance, BytesAndCodePointsAgree) {
  std::mt19937_64 generator(3);
  for (int round = 0; round < 200; ++round) {
    const std::u32string a = random_text(generator, generator() % 150, U"abcxyz");
    const std::u32string b = edited(generator, a, generator() % 30, U"abcxyz");
    ASSERT_EQ(by_bytes(a, b), edit_distance(a, b));
  }
}

TEST(EditDistance, EmptyAndEqualTexts) {
  EXPECT_EQ(edit_distance(std::u32string_view(), std::u32string_view(U"abc")), 3u);
  EXPECT_EQ(edit_distance(std::u32string_view(U"abc"), std::u32string_view()), 3u);
  const std::u32string long_text(5000, U'x');
  EXPECT_EQ(edit_distance(long_text, long_text), 0u);
  // One insertion at the very end, after 5000 equal characters.
  EXPECT_EQ(edit_distance(long_text, long_text + U"y"), 1u);
}

TEST(EditDistance, LongRunStopsWhenItsTokenIsCancelled) {
  std::mt19937_64 generator(5);
  const std::u32string a = random_text(generator, 20000, U"abcd");
  const std::u32string b = random_text(generator, 20000, U"abcd");
  runtime::CancelScope scope;
  // Cancelled before the call starts. edit_distance is given no token, so it has to find the
  // cancellation through the scope open on this thread, somewhere within 20000 x 20000 = 400
  // million character pairs.
  scope.cancel();
  EXPECT_THROW(edit_distance(a, b), runtime::Cancelled);
}

}  // namespace
}  // namespace tarnwick::evaluation::detail
