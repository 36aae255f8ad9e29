// The split rules: cut text into the pieces that byte-pair merging then works
// on, one rule per family of encodings. Each rule is written out by hand and
// reproduces, piece for piece, the published split pattern of its encodings
// (a leftmost-first alternation with backtracking); see pretokenizer.cpp.
//
// Pure functions of their input; any thread.
#pragma once

#include <cstddef>

#include "table_format.hpp"
#include "utf8_scanner.hpp"

namespace tarnwick::tokenizers {

// Returns the end of the piece that starts at `start`.
// REQUIRES: start < text.size(). The result is greater than start: the
// pieces of a text follow each other without gaps and cover it entirely.
std::size_t piece_end(table_format::SplitRule rule, const Utf8Scanner& text, std::size_t start);

// Whether, wherever `text` is a piece that piece_end cut from a longer text,
// the piece cut from any code point of it after the first ends where it
// ends. REQUIRES: text is not empty.
bool suffixes_end_together(table_format::SplitRule rule, const Utf8Scanner& text);

}  // namespace tarnwick::tokenizers
