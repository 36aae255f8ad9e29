// The edit-distance kernel behind levenshtein_distance: Myers' bit-parallel
// algorithm (one 64-bit word per 64 characters of the shorter text, the
// words of one column carried into each other), run first within a band
// around the diagonal that doubles until the distance is known to lie
// inside it, so that near-equal long texts cost a few words per column.
// The result is always exact. Long runs check the calling thread's cancel
// token (and let its wait ticker run) every few hundred columns.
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
