// The edit distance of two long texts, computed only inside a band of cells
// around the diagonal that ends in the last cell: the cells that a path of
// cost at most a bound can cross. Bands widen until the distance lies inside
// one; a large distance takes the whole table.
//
// The cells are Myers' bit-parallel columns (one 64-bit word holds the
// vertical differences of 64 rows), walked in groups of strips of 64 rows
// (strip_steps.hpp): the strips of a group advance together, each a column
// behind the one above, so their step chains overlap instead of waiting on
// each other as the words of one column do. A group's columns are those its
// rows have in the band, so the work follows the diagonal whatever the
// band's width.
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

// What a run with a bound found: the distance, when it is at most the bound.
// Otherwise the first value above the bound seen on the last cell's
// diagonal, `exceeding` at `row` (values never fall along a diagonal, so the
// distance is at least that), and, when the run went on to the last cell,
// `upper`: the cost of the best alignment inside the band, at least the
// distance.
struct BandedRun {
  std::optional<std::uint64_t> distance;
  std::uint64_t exceeding = 0;
  std::size_t row = 0;
  std::optional<std::uint64_t> upper;
};

// Which steps the runs take: the fastest this processor has, or the named
// ones (which the tests hold against each other); named vector steps that
// the processor lacks are the portable ones.
enum class StripSteps { kFastest, kPortable, kAvx2, kAvx512 };

// The distance if it is at most `bound`, exact. A run that exceeds the bound
// goes on to the last cell (for `upper`) while the growth seen so far leaves
// the distance within a few bands. Throws runtime::Cancelled when the current
// cancel token is cancelled during a long run.
// REQUIRES: 0 < pattern.size() <= text.size() and bound >= text.size() - pattern.size().
BandedRun banded_distance(const CodedTexts& texts, std::uint64_t bound, StripSteps steps = StripSteps::kFastest);

// The distance, exact. Throws runtime::Cancelled as above.
// REQUIRES: 0 < pattern.size() <= text.size().
std::uint64_t distance_in_bands(const CodedTexts& texts, StripSteps steps = StripSteps::kFastest);

}  // namespace tarnwick::evaluation::detail
