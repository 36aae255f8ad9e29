// The code splitter: cuts source code where definitions begin (functions,
// classes, types, by language), merging consecutive definitions while they
// fit in `chunk_size` bytes; a definition too long for a chunk goes to the
// recursive character splitter with the language's separators, and so does
// the whole text of markdown, html, or code with no definition past its
// first byte. `chunk_overlap` applies only inside those recursive cuts.
//
// The definition patterns are compiled once per process, on first use.
// Thread safety: immutable after construction; share it freely.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/splitters/recursive.hpp"

namespace tarnwick::splitters {

class CodeSplitter {
 public:
  // The sizes are normalised (ChunkSizes::normalised).
  CodeSplitter(Language language, std::uint64_t chunk_size, std::uint64_t chunk_overlap);

  Language language() const noexcept { return language_; }
  std::size_t chunk_size() const noexcept { return sizes_.chunk_size; }
  std::size_t chunk_overlap() const noexcept { return sizes_.chunk_overlap; }

  // The chunks in text order; never a blank one, none for a blank text.
  std::vector<std::string> split_text(std::string_view text) const;

 private:
  Language language_;
  ChunkSizes sizes_;
};

}  // namespace tarnwick::splitters
