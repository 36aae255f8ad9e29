// The edit-distance kernel behind levenshtein_distance. Equal ends are
// dropped first; a pattern (the shorter text) of at most 64 characters takes
// Myers' bit-parallel step in one word; a longer one runs in bands of
// growing width (banded_distance.hpp) until the distance lies inside one,
// so near-equal long texts cost a few words per column and far ones about
// the whole table. The result is always exact. Long runs check the calling
// thread's cancel token (and let its wait ticker run) every few hundred
// microseconds.
// Thread safety: pure; any thread.
#pragma once

#include <cstdint>
#include <span>

namespace tarnwick::evaluation::detail {

// The unit-cost edit distance of two code-point sequences, or of two byte
// sequences (for texts that are all ASCII, whose bytes are their code points).
// Throws runtime::Cancelled when the current cancel token is cancelled
// during a long run.
std::uint64_t edit_distance(std::span<const char32_t> a, std::span<const char32_t> b);
std::uint64_t edit_distance(std::span<const unsigned char> a, std::span<const unsigned char> b);

// The same by the textbook table of two rows: the tests' oracle.
std::uint64_t edit_distance_by_table(std::span<const char32_t> a, std::span<const char32_t> b);

}  // namespace tarnwick::evaluation::detail
