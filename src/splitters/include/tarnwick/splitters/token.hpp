// The token text splitter: chunks of at most `chunk_size` tokens of a
// model's tokenizer (count_tokens of the tokenizers component), each ending
// after a non-word character where one lies within the last 33 characters,
// the next starting `chunk_overlap` bytes before the end of the one before.
// A model name no tokenizer knows counts one token per four bytes.
//
// A character that alone exceeds the budget becomes a chunk of its own: the
// splitter always moves on, so no text is ever left out.
//
// Thread safety: immutable after construction; share it freely.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/splitters/recursive.hpp"

namespace tarnwick::splitters {

class TokenTextSplitter {
 public:
  // The sizes are normalised (ChunkSizes::normalised; the overlap's bound
  // comes from the token budget although the overlap counts bytes).
  TokenTextSplitter(std::string model, std::uint64_t chunk_size, std::uint64_t chunk_overlap);

  const std::string& model() const noexcept { return model_; }
  std::size_t chunk_size() const noexcept { return sizes_.chunk_size; }
  std::size_t chunk_overlap() const noexcept { return sizes_.chunk_overlap; }

  // The chunks in text order; blank ones are kept; none for "".
  std::vector<std::string> split_text(std::string_view text) const;

 private:
  std::string model_;
  ChunkSizes sizes_;
};

}  // namespace tarnwick::splitters
