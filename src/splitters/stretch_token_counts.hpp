// Token counts of the suffixes of one long stretch of text in which no point
// splits a count, for SuffixTokenCounts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "tarnwick/tokenizers/encoding.hpp"

namespace tarnwick::splitters::internal {

class StretchTokenCounts {
 public:
  // The stretch text[begin:end). `encoding` and `text` must outlive this object.
  StretchTokenCounts(const tokenizers::Encoding& encoding, std::string_view text, std::size_t begin,
                     std::size_t end);

  // Tokens of text[start:end), begin <= start < end, special tokens not
  // recognised; nullopt where telling them costs as much as counting them.
  std::optional<std::uint64_t> count_from(std::size_t start);

 private:
  // A long piece whose every suffix from a character after its first is a
  // piece that ends with it.
  struct LongPiece {
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
  };
  // The tokens of text[anchor:end), piece by piece; offsets are from the
  // stretch's begin.
  struct Reference {
    std::size_t anchor = 0;
    std::vector<std::uint32_t> tokens;
    std::vector<std::uint32_t> token_ends;  // ascending
    std::vector<std::uint32_t> piece_ends;  // ascending
    std::vector<LongPiece> long_pieces;     // ascending
  };

  std::optional<Reference> read_reference(std::size_t anchor) const;
  std::optional<std::uint64_t> count_with(const Reference& reference, std::size_t start) const;
  std::optional<std::uint64_t> count_piece_by_sync(const Reference& reference, std::size_t start,
                                                   std::size_t piece_end) const;
  // Tokens of the reference after the token that ends at `offset`.
  static std::uint64_t tokens_after(const Reference& reference, std::uint32_t offset);

  const tokenizers::Encoding& encoding_;
  std::string_view text_;
  std::size_t begin_;
  std::size_t end_;
  bool usable_;
  std::vector<Reference> references_;
};

}  // namespace tarnwick::splitters::internal
