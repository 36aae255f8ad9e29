#include "suffix_token_counts.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tarnwick/tokenizers/token_count.hpp"

namespace tarnwick::splitters::internal {
namespace {

// Long stretches where no count splits: a short pattern repeated, random
// letters of one case or both, digits, letters of other scripts, with now and
// then an apostrophe, an underscore or a dash inside and a space between.
std::string random_stretches(std::mt19937& random, std::size_t stretches) {
  static const std::string_view kAlphabets[] = {"abcdefghijklmnopqrstuvwxyz",
                                                "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ", "0123456789",
                                                "ab", "xyz9"};
  static const char* const kOthers[] = {"é", "我", "ж", "Ω", "'", "_", "-", " "};
  auto below = [&](std::size_t bound) { return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random); };
  std::string text;
  for (std::size_t index = 0; index < stretches; ++index) {
    const std::size_t length = 300 + below(4000);
    const std::size_t kind = below(4);
    if (kind == 0) {
      std::string pattern;
      const std::string_view alphabet = kAlphabets[below(std::size(kAlphabets))];
      for (std::size_t letters = 1 + below(3); letters > 0; --letters) pattern += alphabet[below(alphabet.size())];
      while (pattern.size() < length) pattern += pattern;
      text += pattern.substr(0, length);
    } else if (kind == 1 || kind == 2) {
      const std::string_view alphabet = kAlphabets[below(3)];
      for (std::size_t at = 0; at < length; ++at) {
        if (below(500) == 0) text += kOthers[below(std::size(kOthers))];
        else text += alphabet[below(alphabet.size())];
      }
    } else {
      static const char* const kLetters[] = {"é", "ж", "Ж", "Ω", "我"};
      const std::size_t letters = below(2) == 0 ? 4 : 5;  // with or without one of no case
      for (std::size_t at = 0; at < length / 2; ++at) text += kLetters[below(letters)];
    }
    if (below(3) == 0) text += kOthers[4 + below(4)];
  }
  return text;
}

bool starts_character(std::string_view text, std::size_t at) {
  return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

// Every suffix counts as the whole suffix counted on its own does, whether
// the starts come in order, as the splitter asks, or not.
TEST(SuffixTokenCounts, CountsAsCountingTheWholeSuffixInLongStretches) {
  const char* rounds_setting = std::getenv("TARNWICK_SUFFIX_COUNT_ROUNDS");
  const int rounds = rounds_setting != nullptr ? std::atoi(rounds_setting) : 3;
  std::mt19937 random(23);
  for (int round = 0; round < rounds; ++round) {
    const std::string text = random_stretches(random, 5);
    for (const char* model : {"gpt-4o", "gpt-4", "gpt2", "text-davinci-003"}) {
      const SuffixTokenCounts counts(model, text);
      std::vector<std::size_t> starts;
      for (std::size_t at = 0; at < text.size(); at += 1 + random() % 97) {
        while (!starts_character(text, at) && at < text.size()) ++at;
        if (at < text.size()) starts.push_back(at);
      }
      for (int shuffled = 0; shuffled < 40; ++shuffled) starts.push_back(starts[random() % starts.size()]);
      for (const std::size_t start : starts) {
        ASSERT_EQ(counts.count_from(start), tokenizers::count_tokens(model, std::string_view(text).substr(start)))
            << model << " round " << round << " start " << start << " of " << text.size();
      }
    }
  }
}

}  // namespace
}  // namespace tarnwick::splitters::internal
