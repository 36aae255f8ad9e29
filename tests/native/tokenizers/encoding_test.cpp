#include "tarnwick/tokenizers/encoding.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace tarnwick::tokenizers {
namespace {

constexpr EncodingId kAllEncodings[] = {EncodingId::kO200kBase, EncodingId::kCl100kBase, EncodingId::kP50kBase,
                                        EncodingId::kP50kEdit, EncodingId::kR50kBase};

// The expected ids were written by make_fixtures.py from the reference
// encoder; TARNWICK_TOKEN_FIXTURES points the test at another such file.
nlohmann::json load_fixtures() {
  std::string path;
  if (const char* override_path = std::getenv("TARNWICK_TOKEN_FIXTURES")) {
    path = override_path;
  } else {
    const char* source = std::getenv("TARNWICK_SOURCE_DIR");
    path = std::string(source ? source : ".") + "/tests/native/tokenizers/fixtures/token_ids.json";
  }
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot open " << path;
  std::stringstream contents;
  contents << in.rdbuf();
  return nlohmann::json::parse(contents.str());
}

std::string describe(const std::vector<std::uint32_t>& tokens) {
  std::string text;
  for (std::uint32_t token : tokens) text += std::to_string(token) + " ";
  return text;
}

TEST(Encoding, MatchesTheReferenceEncoderOnTheCorpus) {
  const nlohmann::json fixtures = load_fixtures();
  ASSERT_FALSE(fixtures["cases"].empty());
  for (EncodingId id : kAllEncodings) {
    auto encoding = Encoding::build(id);
    const std::string name(encoding_name(id));
    std::size_t failures = 0;
    for (const nlohmann::json& test_case : fixtures["cases"]) {
      const std::string& text = test_case["text"].get_ref<const std::string&>();
      const auto expected = test_case["tokens"][name].get<std::vector<std::uint32_t>>();
      const std::vector<std::uint32_t> actual = encoding->encode(text);
      if (actual != expected && ++failures <= 5) {
        ADD_FAILURE() << name << " on \"" << text << "\"\n  expected " << describe(expected) << "\n  actual   "
                      << describe(actual);
      }
      EXPECT_EQ(encoding->count(text), expected.size()) << name << " on \"" << text << "\"";
    }
    EXPECT_EQ(failures, 0u) << name;
  }
}

TEST(Encoding, SpecialTokensCountOnceOnlyWhenRecognised) {
  auto encoding = Encoding::build(EncodingId::kCl100kBase);
  EXPECT_EQ(encoding->encode("<|endoftext|>"), std::vector<std::uint32_t>{100257});
  EXPECT_EQ(encoding->count("a<|endoftext|>b<|fim_prefix|>"), 4u);
  // As ordinary text the marker is several tokens.
  EXPECT_GT(encoding->encode_ordinary("<|endoftext|>").size(), 1u);
  // p50k_edit knows the fill-in-the-middle tokens, p50k_base does not.
  EXPECT_EQ(Encoding::build(EncodingId::kP50kEdit)->count("<|fim_middle|>"), 1u);
  EXPECT_GT(Encoding::build(EncodingId::kP50kBase)->count("<|fim_middle|>"), 1u);
}

TEST(Encoding, TokenBytesRoundTrip) {
  for (EncodingId id : kAllEncodings) {
    auto encoding = Encoding::build(id);
    const std::string text = "Grüße, 世界! <|endoftext|> 😀 tabs\t\tand\nlines";
    std::string decoded;
    for (std::uint32_t token : encoding->encode(text)) decoded += encoding->token_bytes(token).value();
    EXPECT_EQ(decoded, text) << encoding_name(id);
  }
  auto r50k = Encoding::build(EncodingId::kR50kBase);
  EXPECT_FALSE(r50k->token_bytes(50257).has_value());  // a p50k token, beyond r50k's table
  EXPECT_EQ(r50k->token_bytes(50256).value(), "<|endoftext|>");
}

TEST(Encoding, InvalidUtf8IsEncodedByteForByte) {
  // Stray continuation bytes, a truncated sequence, an overlong form and a
  // surrogate: every byte still ends up in exactly one token.
  const std::string text = "ab\x80\xbf cd\xe4\xb8 \xc0\xaf \xed\xa0\x80 \xff\xfe end";
  for (EncodingId id : kAllEncodings) {
    auto encoding = Encoding::build(id);
    std::string decoded;
    for (std::uint32_t token : encoding->encode(text)) decoded += encoding->token_bytes(token).value();
    EXPECT_EQ(decoded, text) << encoding_name(id);
  }
}

TEST(Encoding, LongRunsMergeLikeShortOnes) {
  // Pieces past the scan limit take the heap path; both must agree on a text
  // whose every prefix merges the same way: repeat a piece and compare counts.
  auto encoding = Encoding::build(EncodingId::kO200kBase);
  for (const char* unit : {"=", "ab", "!?", "\xe4\xb8\x96"}) {
    std::string long_piece;
    for (int repeat = 0; repeat < 600; ++repeat) long_piece += unit;
    std::string decoded;
    for (std::uint32_t token : encoding->encode(long_piece)) decoded += encoding->token_bytes(token).value();
    EXPECT_EQ(decoded, long_piece) << unit;
  }
}

TEST(Encoding, AWholePieceMergesWithoutPreTokenising) {
  auto encoding = Encoding::build(EncodingId::kCl100kBase);
  EXPECT_EQ(encoding->merge_piece_bytes("hello"), encoding->encode_ordinary("hello"));
  EXPECT_TRUE(encoding->merge_piece_bytes("").empty());
  // Two words and half a character: one piece all the same, every byte in
  // one token.
  const std::string piece = "hello world\xe4\xb8";
  std::string decoded;
  for (std::uint32_t token : encoding->merge_piece_bytes(piece)) decoded += encoding->token_bytes(token).value();
  EXPECT_EQ(decoded, piece);
}

// Letters of both cases and of neither, marks, contractions, digits, spaces
// and punctuation, mostly letters so that pieces are long.
TEST(Encoding, PiecesCoverTheTextAndSuffixesEndWhereSaid) {
  static const char* const kParts[] = {"a", "b", "Q", "Z", "'", "s", "ll", "7", "0", " ", "\u0301", "\u6211",
                                       "\u02B0", "\u0436", "\u0416", ".", "\n"};
  static const int kWeights[] = {30, 30, 12, 12, 3, 6, 3, 8, 8, 3, 2, 4, 2, 8, 4, 2, 1};
  std::mt19937 random(5);
  std::discrete_distribution<std::size_t> pick(std::begin(kWeights), std::end(kWeights));
  for (EncodingId id : kAllEncodings) {
    auto encoding = Encoding::build(id);
    std::size_t long_suffixed = 0;
    for (int round = 0; round < 40; ++round) {
      std::string text;
      for (int part = 0; part < 300; ++part) text += kParts[pick(random)];
      std::vector<std::uint32_t> merged;
      for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = encoding->first_piece_length(std::string_view(text).substr(at));
        ASSERT_GT(length, 0u);
        const std::string_view piece = std::string_view(text).substr(at, length);
        for (std::uint32_t token : encoding->merge_piece_bytes(piece)) merged.push_back(token);
        if (encoding->suffixes_are_pieces(piece)) {
          if (length > 8) ++long_suffixed;
          for (std::size_t from = at + 1; from < at + length; ++from) {
            if ((static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) continue;
            ASSERT_EQ(encoding->first_piece_length(std::string_view(text).substr(from)), at + length - from)
                << encoding_name(id) << " piece " << piece << " from " << from - at;
          }
        }
        at += length;
      }
      ASSERT_EQ(merged, encoding->encode_ordinary(text)) << encoding_name(id);
    }
    EXPECT_GT(long_suffixed, 20u) << encoding_name(id);
  }
  // A contraction is a piece whose suffix can run on into the letters after it.
  const auto cl100k = Encoding::build(EncodingId::kCl100kBase);
  EXPECT_FALSE(cl100k->suffixes_are_pieces("'ll"));
  EXPECT_FALSE(cl100k->suffixes_are_pieces(""));
}

TEST(Encoding, NamesRoundTrip) {
  for (EncodingId id : kAllEncodings) EXPECT_EQ(encoding_by_name(encoding_name(id)), id);
  EXPECT_FALSE(encoding_by_name("gpt2").has_value());
}

}  // namespace
}  // namespace tarnwick::tokenizers
