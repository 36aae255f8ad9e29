// The input of the tokenizer benchmark: a few megabytes of mixed text
// (English prose, source code, CJK, emoji, numbers, runs of white space and
// the odd special token), generated from a fixed seed so that every run and
// every contender sees the same bytes.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace tarnwick::bench {

// Appends whole pieces until the text reaches target_size, so the result can run past it by part
// of the last piece but never ends inside a UTF-8 sequence. A target of 0 gives an empty string.
// Each piece depends on the draws before it, so adding a table entry or an extra draw changes the
// text that follows, and speeds measured before and after are no longer for the same input.
inline std::string mixed_corpus(std::size_t target_size) {
  static constexpr std::string_view kWords[] = {
      "the", "of", "and", "to", "in", "is", "that", "for", "it", "was", "on", "with", "as", "be", "at",
      "by", "this", "had", "not", "are", "but", "from", "or", "have", "an", "they", "which", "one",
      "you", "were", "her", "all", "she", "there", "would", "their", "we", "him", "been", "has",
      "when", "who", "will", "more", "no", "if", "out", "so", "said", "what", "up", "its", "about",
      "into", "than", "them", "can", "only", "other", "new", "some", "could", "time", "these",
      "tokenizer", "encoding", "throughput", "benchmark", "implementation", "performance",
      "don't", "it's", "we'll", "they've", "I'm", "you'd", "London", "Paris", "OpenAI", "HTTP",
      "naïve", "café", "résumé", "Straße", "Ångström", "façade", "coöperate",
  };
  static constexpr std::string_view kCode[] = {
      "def fibonacci(n: int) -> int:\n    if n < 2:\n        return n\n    return fibonacci(n - 1) + fibonacci(n - 2)\n\n",
      "for (std::size_t index = 0; index < items.size(); ++index) {\n  total += items[index].price * 1.07;\n}\n",
      "const result = await fetch(`/api/v2/users/${userId}?include=posts`);\nif (!result.ok) throw new Error(\"HTTP \" + result.status);\n",
      "SELECT id, name, created_at FROM users WHERE email LIKE '%@example.com' ORDER BY created_at DESC LIMIT 50;\n",
      "    {\"key\": \"value\", \"list\": [1, 2, 3.5, null, true], \"nested\": {\"a\": {\"b\": \"c\"}}}\n",
      "<div class=\"container\">\n  <a href=\"https://example.com/path/to/page.html\">Link</a>\n</div>\n",
  };
  static constexpr std::string_view kCjk[] = {
      "我们今天去公园散步，天气很好。", "日本語のテキストとカタカナ、ひらがなを含む文章です。",
      "한국어 문장도 포함되어 있습니다. ", "机器学习模型需要大量的训练数据。", "東京都は日本の首都です。",
  };
  // Several entries are one visible symbol made of more than one code point: a skin tone modifier,
  // a joined family, a flag.
  static constexpr std::string_view kEmoji[] = {"😀", "👍🏽", "👨‍👩‍👧‍👦", "🇺🇸", "❤️", "✨", "🔥", "🤖", "🚀"};
  static constexpr std::string_view kSpace[] = {"  ", "\n\n", "\t\t", "    \n", "\r\n", "        ", "\n   \n"};

  std::mt19937_64 random(20240601);
  // Takes the table by reference to keep its array type; passed as a pointer, sizeof would no
  // longer give the entry count.
  auto pick = [&random](const auto& items) -> std::string_view {
    return items[random() % (sizeof items / sizeof items[0])];
  };
  std::string text;
  // The slack covers the last piece: the longest sentence is 19 words of at most 14 bytes plus a
  // two-byte separator, about 305 bytes.
  text.reserve(target_size + 1024);
  while (text.size() < target_size) {
    // The limits below are cumulative, so a roll of 80 is CJK. They set shares of pieces, not of
    // bytes: 55% prose, 20% code, 10% CJK, 5% emoji, 6% white space, 3% numbers, 1% special token.
    std::uint64_t roll = random() % 100;
    if (roll < 55) {  // a sentence of prose
      std::size_t words = 6 + random() % 14;
      for (std::size_t word = 0; word < words; ++word) {
        std::string_view next = pick(kWords);
        // Only an ASCII lower-case first byte is raised; "Ångström" starts with a multi-byte
        // character and is copied unchanged.
        if (word == 0 && next[0] >= 'a' && next[0] <= 'z') {
          text += static_cast<char>(next[0] - 'a' + 'A');
          text += next.substr(1);
        } else {
          text += next;
        }
        text += (random() % 12 == 0) ? ", " : " ";
      }
      // Both separators end in a space, so this replaces that space and not a letter.
      text.back() = (random() % 5 == 0) ? '?' : '.';
      text += ' ';
    } else if (roll < 75) {
      text += pick(kCode);
    } else if (roll < 85) {
      text += pick(kCjk);
    } else if (roll < 90) {
      text += pick(kEmoji);
      text += ' ';
    } else if (roll < 96) {
      text += pick(kSpace);
    } else if (roll < 99) {
      // The fraction is not padded: draws of 42 and 5 give "42.5 ".
      text += std::to_string(random() % 10000000) + "." + std::to_string(random() % 100) + " ";
    } else {
      text += "<|endoftext|>";
    }
  }
  return text;
}

}  // namespace tarnwick::bench
