// The edit distance of two long texts when it is at most a given bound:
// Myers' bit-parallel column step (one 64-bit word holds the vertical
// differences of 64 rows), computed only inside the band of cells that a
// path of cost at most the bound can cross.
//
// Why the table is walked in strips of rows rather than column by column:
// one word's step is a chain of about a dozen dependent operations, and in
// a column each word waits for the carry out of the word above it, so a
// column-by-column walk runs at the speed of that chain. Here four strips of
// 64 rows advance together, each a column behind the one above it (whose
// carry out it takes from the step before): four independent chains, which
// keep the processor's units busy, and each strip's words stay in
// registers. The band is cut per group of four strips, so the work follows
// the diagonal whatever its width.
//
// Thread safety: pure; any thread. Long runs check the calling thread's
// cancel token (and let its wait ticker run) every few hundred microseconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tarnwick::evaluation::detail {

// Two texts as small numbers: 1 to `distinct` for the characters of the
// pattern (the rows), 0 for a character of the text (the columns) that the
// pattern lacks.
struct CodedTexts {
  std::span<const std::uint32_t> pattern;
  std::span<const std::uint32_t> text;
  std::uint32_t distinct = 0;
};

// What a bounded run found: the distance, when it is at most the bound;
// otherwise a value on the last cell's diagonal above the bound (values never
// fall along a diagonal, so the distance is at least that), seen at `row`.
struct BandedRun {
  std::optional<std::uint64_t> distance;
  std::uint64_t exceeding = 0;
  std::size_t row = 0;
};

// The distance if it is at most `bound`, exact. Throws runtime::Cancelled
// when the current cancel token is cancelled during a long run.
// REQUIRES: 0 < pattern.size() <= text.size() and bound >= text.size() - pattern.size().
BandedRun banded_distance(const CodedTexts& texts, std::uint64_t bound);

}  // namespace tarnwick::evaluation::detail
