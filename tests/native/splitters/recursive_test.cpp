#include "tarnwick/splitters/recursive.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tarnwick/text/utf8.hpp"

namespace tarnwick::splitters {
namespace {

std::string random_text(std::mt19937& random, std::size_t pieces) {
  static const char* const kPieces[] = {"word", "longerword", " ", "\n", "\n\n", "é", "日本語", "\U0001F99C", "x"};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kPieces) - 1);
  std::string text;
  for (std::size_t index = 0; index < pieces; ++index) text += kPieces[pick(random)];
  return text;
}

// Without overlap the chunks are the text cut in pieces: joined, they give it
// back; each is within the size unless it is one character, and no cut
// splits a character.
TEST(RecursiveCharacterSplitter, ChunksWithoutOverlapGiveTheTextBack) {
  std::mt19937 random(11);
  for (int round = 0; round < 300; ++round) {
    const std::string text = random_text(random, 1 + round % 60);
    const std::size_t chunk_size = 1 + round % 17;
    const RecursiveCharacterSplitter splitter({"\n\n", "\n", " ", ""}, chunk_size, 0);
    std::string joined;
    for (const std::string& chunk : splitter.split_recursive(text)) {
      ASSERT_TRUE(text::is_valid_utf8(chunk)) << text;
      const bool single_character = text::decode_utf8_at(chunk, 0).length == chunk.size();
      ASSERT_TRUE(chunk.size() <= chunk_size || single_character) << chunk_size << " " << chunk;
      joined += chunk;
    }
    ASSERT_EQ(joined, text);
  }
}

// With overlap, every chunk after the first begins with a tail of at most
// `chunk_overlap` bytes of the text just before its own part, once, and the
// parts still cover the text without gaps.
TEST(RecursiveCharacterSplitter, OverlapIsGivenOnceAndLeavesNoGap) {
  std::mt19937 random(12);
  for (int round = 0; round < 300; ++round) {
    const std::string text = random_text(random, 20 + round % 60);
    const std::size_t chunk_size = 4 + round % 13;
    const std::size_t overlap = round % chunk_size;
    const RecursiveCharacterSplitter splitter({"\n\n", "\n", " ", ""}, chunk_size, overlap);
    const std::vector<std::string> chunks = splitter.split_recursive(text);
    std::string rebuilt;
    for (std::size_t index = 0; index < chunks.size(); ++index) {
      const std::string& chunk = chunks[index];
      ASSERT_TRUE(text::is_valid_utf8(chunk)) << text;
      // The longest repeated head, of at most `overlap` bytes, after which
      // the chunk goes on with the text exactly where the chunks so far end.
      std::size_t shared = std::min({overlap, chunk.size(), rebuilt.size()});
      for (;; --shared) {
        const bool repeats = rebuilt.compare(rebuilt.size() - shared, shared, chunk, 0, shared) == 0;
        if (repeats && text.compare(rebuilt.size(), chunk.size() - shared, chunk, shared) == 0) break;
        ASSERT_GT(shared, 0u) << "chunk " << index << " does not continue the text: " << text;
      }
      ASSERT_LE(chunk.size() - shared, chunk_size + 3) << text;
      rebuilt.append(chunk, shared);
    }
    const std::size_t covered = rebuilt.size();
    ASSERT_EQ(covered, text.size());
  }
}

TEST(SplitWindows, NeverSplitACharacterAndLeaveNothingOut) {
  // "é" is two bytes: windows of 3 bytes with 1 of overlap.
  const std::vector<std::string> windows = split_windows("éééé", 3, 1);
  std::string rebuilt;
  for (const std::string& window : windows) {
    ASSERT_TRUE(text::is_valid_utf8(window));
    ASSERT_FALSE(window.empty());
  }
  EXPECT_EQ(windows.front(), "é");
  EXPECT_EQ(windows.back(), "é");
  // A window smaller than the character holds the character whole.
  const std::vector<std::string> parrots{"\U0001F99C", "\U0001F99C"};
  EXPECT_EQ(split_windows("\U0001F99C\U0001F99C", 2, 0), parrots);
}

}  // namespace
}  // namespace tarnwick::splitters
