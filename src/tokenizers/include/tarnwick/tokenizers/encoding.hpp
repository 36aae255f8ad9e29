// A byte-pair encoding of the OpenAI model families (o200k_base, cl100k_base,
// p50k_base, p50k_edit, r50k_base), built from the tables linked into the
// library: nothing is read from disk or the network.
//
// An Encoding is immutable once built; any number of threads may encode with
// one at the same time. Text that is not valid UTF-8 is still encoded: each
// byte that does not start a well-formed sequence is split like punctuation.
//
//   auto encoding = Encoding::build(EncodingId::kCl100kBase);
//   std::uint64_t tokens = encoding->count("hello world");  // 2
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace tarnwick::tokenizers {

// Enumerators index the embedded tables: append, never renumber.
enum class EncodingId : std::uint8_t {
  kO200kBase,
  kCl100kBase,
  kP50kBase,
  kP50kEdit,
  kR50kBase,
};
inline constexpr std::size_t kEncodingCount = 5;

// The published name, such as "cl100k_base".
std::string_view encoding_name(EncodingId id);

// The encoding whose published name is `name`, if any.
std::optional<EncodingId> encoding_by_name(std::string_view name);

class Encoding {
 public:
  // Builds the encoding: indexes its table of up to two hundred thousand
  // tokens (a few milliseconds and a few megabytes). The token bytes stay in
  // the library's read-only data.
  static std::shared_ptr<const Encoding> build(EncodingId id);

  ~Encoding();
  Encoding(const Encoding&) = delete;
  Encoding& operator=(const Encoding&) = delete;

  EncodingId id() const noexcept;

  // The tokens of `text`. Every special token of the encoding written in the
  // text (such as "<|endoftext|>") becomes its own single token.
  std::vector<std::uint32_t> encode(std::string_view text) const;

  // The tokens of `text` with no special token recognised: "<|endoftext|>"
  // is encoded as ordinary text.
  std::vector<std::uint32_t> encode_ordinary(std::string_view text) const;

  // The number of tokens encode(text) returns, without building them.
  std::uint64_t count(std::string_view text) const;

  // The tokens that byte-pair merging gives `piece` taken whole as one piece
  // of the pre-tokeniser, bytes that are no UTF-8 included; none for "".
  std::vector<std::uint32_t> merge_piece_bytes(std::string_view piece) const;

  // The length in bytes of the first piece the pre-tokeniser cuts from
  // `text`, special tokens not recognised; 0 for "". The pieces of a text
  // after any of its piece boundaries are those of the text from there on.
  std::size_t first_piece_length(std::string_view text) const;

  // Whether, wherever `piece` is one of the pieces the pre-tokeniser cuts
  // from a text, the piece cut from any character of it after the first ends
  // where `piece` ends. False for "".
  bool suffixes_are_pieces(std::string_view piece) const;

  // The bytes of one token, or nullopt for a number that is no token of the
  // encoding. The view points into data that lives as long as the program.
  std::optional<std::string_view> token_bytes(std::uint32_t token) const;

 private:
  struct Impl;
  explicit Encoding(std::unique_ptr<const Impl> impl);
  std::unique_ptr<const Impl> impl_;
};

}  // namespace tarnwick::tokenizers
