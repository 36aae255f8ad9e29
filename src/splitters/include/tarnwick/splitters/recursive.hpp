// The recursive character splitter: cuts a text into chunks of at most
// `chunk_size` bytes at the coarsest separator that helps (paragraphs, then
// lines, then spaces), merging small pieces back together and cutting only
// the pieces still too long with the next separator; text that no separator
// cuts is cut into fixed byte windows. Consecutive chunks share a tail of up
// to `chunk_overlap` bytes.
//
// Sizes are bytes of UTF-8 text; every cut falls on a character boundary.
// Overlap is given once, by the outermost call: chunks that come back from
// a nested split carry none of their own, so neighbouring chunks share at
// most `chunk_overlap` bytes, once, and leave no text out.
//
// Thread safety: immutable after construction; share it freely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/splitters/child_splitter.hpp"

namespace tarnwick::splitters {

// The languages the splitters know, in this order.
enum class Language : std::uint8_t {
  kPython,
  kRust,
  kJavascript,
  kTypescript,
  kGo,
  kJava,
  kCpp,
  kRuby,
  kPhp,
  kMarkdown,
  kHtml,
};

// The separators of a language, coarsest first, ending with "\n\n", "\n",
// " " and "" (the window cut).
std::span<const std::string_view> language_separators(Language language) noexcept;

// Sizes as every splitter normalises them: a chunk size of 0 becomes 1, an
// overlap above chunk size - 1 becomes chunk size - 1.
struct ChunkSizes {
  std::size_t chunk_size = 1000;
  std::size_t chunk_overlap = 200;

  static ChunkSizes normalised(std::uint64_t chunk_size, std::uint64_t chunk_overlap) noexcept;
};

class RecursiveCharacterSplitter final : public ChildSplitter {
 public:
  // Separators "\n\n", "\n", " ", ""; chunk size 1000; overlap 200.
  RecursiveCharacterSplitter();
  // The sizes are normalised (ChunkSizes::normalised).
  RecursiveCharacterSplitter(std::vector<std::string> separators, std::uint64_t chunk_size,
                             std::uint64_t chunk_overlap);
  static RecursiveCharacterSplitter for_language(Language language, std::uint64_t chunk_size,
                                                 std::uint64_t chunk_overlap);

  std::size_t chunk_size() const noexcept { return sizes_.chunk_size; }
  std::size_t chunk_overlap() const noexcept { return sizes_.chunk_overlap; }
  const std::vector<std::string>& separators() const noexcept { return separators_; }

  // The chunks of `text`, starting with the separator at `level`; never
  // empty (a text that fits, "" included, is its own chunk); blank chunks
  // are kept (callers drop them).
  std::vector<std::string> split_recursive(std::string_view text, std::size_t level = 0) const;

  // Children of the parent's non-blank chunks.
  std::vector<core::Document> split_documents(const core::Document& parent) const override;

 private:
  std::size_t level_that_cuts(std::string_view text, std::size_t level) const;
  void split_nested(std::string_view text, std::size_t level, std::vector<std::string_view>& out) const;
  void merge_pieces(std::string_view text, std::string_view separator, std::size_t level,
                    std::vector<std::string_view>& out) const;

  std::vector<std::string> separators_;
  ChunkSizes sizes_;
};

// Fixed windows of `chunk_size` bytes, each starting chunk_size -
// chunk_overlap bytes after the one before (1 when the overlap is not
// smaller). A start inside a character moves forward to the next boundary;
// an end inside a character moves back to one (forward, past the first
// character, when that would leave the window empty), and a start never
// lies past the previous window's end. "" gives no windows.
std::vector<std::string> split_windows(std::string_view text, std::size_t chunk_size, std::size_t chunk_overlap);

// Every chunk after the first gets the tail of the chunk before it (as it
// was before this step): its last `chunk_overlap` bytes, or all of it when
// shorter, starting at a character boundary.
std::vector<std::string> apply_overlap(std::vector<std::string> chunks, std::size_t chunk_overlap);

}  // namespace tarnwick::splitters
