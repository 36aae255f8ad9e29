#include "tarnwick/splitters/token.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tarnwick/text/utf8.hpp"
#include "tarnwick/tokenizers/token_count.hpp"

namespace tarnwick::splitters {
namespace {

// The splitting as first written: every pass counts the whole remaining
// text again. The splitter counts suffixes incrementally and must cut
// exactly where this does (it also moves on past a character alone over
// the budget, where this one stops).
std::vector<std::string> split_by_recounting(std::string_view model, std::size_t budget, std::size_t overlap,
                                             std::string_view text) {
  auto characters = [](std::string_view part) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < part.size(); at += text::decode_utf8_at(part, at).length) ++count;
    return count;
  };
  auto after_characters = [](std::string_view part, std::size_t count) {
    std::size_t at = 0;
    for (; count > 0 && at < part.size(); --count) at += text::decode_utf8_at(part, at).length;
    return at;
  };
  auto is_word = [](std::string_view part, std::size_t at) {
    const char32_t c = text::decode_utf8_at(part, at).code_point;
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80;
  };
  std::vector<std::string> chunks;
  std::size_t start = 0;
  std::size_t covered = 0;
  while (start < text.size()) {
    const std::string_view rest = text.substr(start);
    const std::uint64_t tokens = tokenizers::count_tokens(model, rest);
    if (tokens <= budget) {
      chunks.emplace_back(rest);
      break;
    }
    const std::size_t total = characters(rest);
    std::size_t estimate = static_cast<std::size_t>(
        std::floor(static_cast<double>(total) / static_cast<double>(tokens) * static_cast<double>(budget)));
    estimate = std::clamp<std::size_t>(estimate, 1, total);
    std::size_t cut = 0;
    while (true) {
      cut = after_characters(rest, estimate);
      const std::uint64_t fitted = tokenizers::count_tokens(model, rest.substr(0, cut));
      if (fitted <= budget) break;
      estimate = std::min<std::size_t>(
          static_cast<std::size_t>(std::floor(static_cast<double>(estimate) *
                                              (static_cast<double>(budget) / static_cast<double>(fitted)))),
          estimate - 1);
      if (estimate == 0) {
        cut = after_characters(rest, 1);
        break;
      }
    }
    if (cut < rest.size() && cut > 0) {
      std::size_t before = cut;
      while (before > 0 && (static_cast<unsigned char>(rest[before - 1]) & 0xC0) == 0x80) --before;
      --before;
      while (before > 0 && (static_cast<unsigned char>(rest[before]) & 0xC0) == 0x80) --before;
      if (is_word(rest, before)) {
        std::size_t at = cut;
        for (int examined = 0; examined < 33 && at > 0; ++examined) {
          std::size_t character = at - 1;
          while (character > 0 && (static_cast<unsigned char>(rest[character]) & 0xC0) == 0x80) --character;
          if (character > 0 && !is_word(rest, character)) {
            cut = at;
            break;
          }
          at = character;
        }
      }
    }
    if (start + cut <= covered) {
      // nothing new in this chunk: start it where the last one ended
      start = covered;
      continue;
    }
    chunks.emplace_back(rest.substr(0, cut));
    covered = start + cut;
    if (cut >= rest.size()) break;
    std::size_t next = cut;
    if (overlap != 0 && cut > overlap) {
      next = cut - overlap;
      while (next < rest.size() && (static_cast<unsigned char>(rest[next]) & 0xC0) == 0x80) ++next;
    }
    start += next;
  }
  return chunks;
}

// Prose, code and odd bytes: words of ASCII letters (the points where counts
// are split), digits, punctuation, line breaks and a few multi-byte letters.
std::string random_prose(std::mt19937& random, std::size_t words) {
  static const char* const kPieces[] = {"alpha", "Beta",  "gamma", "42",   "3.14", ",",   ".",  "\n",  "\n\n",
                                        "  ",    "(x)",   "don't", "I'll", "é",    "naïve", "日本", "<|endoftext|>",
                                        "\t",    "x_y",   "1234567", "a"};
  std::string text;
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kPieces) - 1);
  std::bernoulli_distribution space(0.7);
  for (std::size_t index = 0; index < words; ++index) {
    text += kPieces[pick(random)];
    if (space(random)) text += ' ';
  }
  return text;
}

TEST(TokenTextSplitter, CutsWhereRecountingEveryPassCuts) {
  std::mt19937 random(7);
  for (const char* model : {"gpt-4o", "gpt-4", "gpt2", "unknown-model"}) {
    for (int round = 0; round < 12; ++round) {
      const std::string text = random_prose(random, 200 + 150 * round);
      for (const auto& [budget, overlap] : {std::pair<std::size_t, std::size_t>{16, 0}, {40, 10}, {7, 6}}) {
        const TokenTextSplitter splitter(model, budget, overlap);
        ASSERT_EQ(splitter.split_text(text), split_by_recounting(model, budget, overlap, text))
            << model << " round " << round << " budget " << budget;
      }
    }
  }
}

TEST(TokenTextSplitter, CharacterOverTheBudgetIsAChunkOfItsOwn) {
  // The parrot is more than one token in cl100k: with a budget of 1 the
  // splitting moves on one character at a time instead of ending with nothing.
  ASSERT_GT(tokenizers::count_tokens("gpt-4", "\U0001F99C"), 1u);
  const TokenTextSplitter splitter("gpt-4", 1, 0);
  const std::vector<std::string> expected{"\U0001F99C", "\U0001F99C", "a"};
  EXPECT_EQ(splitter.split_text("\U0001F99C\U0001F99Ca"), expected);
}

}  // namespace
}  // namespace tarnwick::splitters
