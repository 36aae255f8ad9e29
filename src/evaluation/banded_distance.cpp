#include "banded_distance.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "strip_steps.hpp"
#include "tarnwick/cpu/features.hpp"

namespace tarnwick::evaluation::detail {
namespace {

int value_of(std::uint8_t difference) noexcept { return (difference & 1) - (difference >> 1); }

// Where the characters stand in one group's rows (a word per strip, read
// together) and, per column, where its character's words start. For a small
// alphabet one row per character serves every group: a group sets the rows
// of its own characters and clears them after. A large alphabet's rows would
// not stay in the caches, where the steps read eight at random each step:
// each group numbers its own characters afresh (at most its height of them)
// and maps its columns to those numbers before it runs, one read a column.
template <std::size_t kStrips>
class GroupTable {
 public:
  explicit GroupTable(const CodedTexts& texts)
      : text_(texts.text),
        is_renumbered_((static_cast<std::size_t>(texts.distinct) + 1) * kStrips * sizeof(std::uint64_t) > kMostBytes),
        masks_((is_renumbered_ ? kStrips * kWordBits + 1 : static_cast<std::size_t>(texts.distinct) + 1) * kStrips, 0),
        entries_(text_.size() + 2 * kStepPadding, 0) {
    if (is_renumbered_) {
      numbers_.assign(static_cast<std::size_t>(texts.distinct) + 1, 0);
    } else {
      std::transform(text_.rbegin(), text_.rend(), entries_.begin() + kStepPadding,
                     [](std::uint32_t code) { return code * static_cast<std::uint32_t>(kStrips); });
    }
  }

  // Sets the rows of a group that runs over columns `first` to `last`.
  void enter(std::span<const std::uint32_t> rows, std::size_t first, std::size_t last) {
    std::uint32_t count = 0;
    for (std::size_t row = 0; row < rows.size(); ++row) {
      std::uint32_t code = rows[row];
      if (is_renumbered_) {
        if (numbers_[code] == 0) numbers_[code] = ++count;
        code = numbers_[code];
      }
      masks_[code * kStrips + row / kWordBits] |= std::uint64_t{1} << (row % kWordBits);
    }
    if (!is_renumbered_) return;
    // The steps read the entries of a few columns either side of the group's.
    const std::size_t columns = text_.size();
    for (std::size_t column = first > kStepPadding ? first - kStepPadding : 1;
         column <= std::min(columns, last + kStepPadding); ++column) {
      entries_[kStepPadding + columns - column] = numbers_[text_[column - 1]] * static_cast<std::uint32_t>(kStrips);
    }
  }

  void leave(std::span<const std::uint32_t> rows) {
    for (const std::uint32_t code : rows) {
      const std::uint32_t row = is_renumbered_ ? std::exchange(numbers_[code], 0) : code;
      std::fill_n(masks_.begin() + row * kStrips, kStrips, 0);
    }
  }

  const std::uint64_t* masks() const noexcept { return masks_.data(); }
  // Column c's entry lies at [columns - c].
  const std::uint32_t* reversed_entries() const noexcept { return entries_.data() + kStepPadding; }

 private:
  static constexpr std::size_t kMostBytes = std::size_t{1} << 18;  // within a core's second-level cache

  std::span<const std::uint32_t> text_;
  bool is_renumbered_;
  std::vector<std::uint64_t> masks_;    // by character code (or group number); 0 stays empty
  std::vector<std::uint32_t> entries_;  // per column, last first, with kStepPadding either side
  std::vector<std::uint32_t> numbers_;  // renumbered: each character's number in the group, 0 for none
};

// The columns of the group of rows from `top` (of `height` rows) that lie
// within a band reaching `right` columns right of the diagonal and `left`
// left of it.
struct GroupColumns {
  std::size_t first;
  std::size_t last;
};
GroupColumns columns_of(std::size_t top, std::size_t height, std::size_t columns, std::size_t right, std::size_t left) {
  return {top + 1 > left ? top + 1 - left : 1, std::min(columns, top + height + right)};
}

// The vector steps this processor runs, unless the portable ones are asked for.
enum class Vectors { kNone, kAvx2, kAvx512 };

Vectors vectors_for(StripSteps steps) {
#if defined(__x86_64__)
  const cpu::Features& features = cpu::features();
  const bool is_fastest = steps == StripSteps::kFastest;
  if ((is_fastest || steps == StripSteps::kAvx512) && features.avx512f) return Vectors::kAvx512;
  if ((is_fastest || steps == StripSteps::kAvx2) && features.avx2) return Vectors::kAvx2;
#endif
  return Vectors::kNone;
}

std::size_t group_rows(StripSteps steps) {
#if defined(__x86_64__)
  if (vectors_for(steps) == Vectors::kAvx512) return Avx512Steps::kStrips * kWordBits;
#endif
  return PortableSteps::kStrips * kWordBits;
}

// Runs a group by the narrowest steps that fill their lanes: a group of one
// or two strips is a short chain either way and the portable steps pay for
// no empty lanes; one of three or four strips fills the AVX2 vector (the
// steps index `masks` by the entries of `reversed_entries`, so any steps can
// run a group of wider ones).
template <class Steps>
void run_group(const GroupPass& pass, WorkMeter& meter) {
  if (pass.strips <= 2) return PortableSteps::run(pass, meter);
#if defined(__x86_64__)
  if (Steps::kStrips > Avx2Steps::kStrips && pass.strips <= Avx2Steps::kStrips && cpu::features().avx2) {
    return Avx2Steps::run(pass, meter);
  }
#endif
  Steps::run(pass, meter);
}

// The sum of the differences of columns `first` to `last`, eight a word:
// each byte holds at most one bit of each sign, so a product's top byte adds
// a word's bytes up.
std::int64_t sum_of(const std::uint8_t* crossing, std::size_t first, std::size_t last) {
  constexpr std::uint64_t kLowBits = 0x0101010101010101;
  std::int64_t sum = 0;
  std::size_t column = first;
  for (; column + 8 <= last + 1; column += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, crossing + column, sizeof word);
    sum += static_cast<std::int64_t>(((word & kLowBits) * kLowBits) >> 56);
    sum -= static_cast<std::int64_t>((((word >> 1) & kLowBits) * kLowBits) >> 56);
  }
  for (; column <= last; ++column) sum += value_of(crossing[column]);
  return sum;
}

// The value at a group's bottom row in `column`, from its value at `last`.
std::int64_t bottom_at(const std::uint8_t* crossing, std::size_t column, std::size_t last, std::int64_t value_at_last) {
  return value_at_last - sum_of(crossing, column + 1, last);
}

// Why the result is exact: every value computed is the cost of some
// alignment (cells outside the band are stood in for by straight moves: a
// group's top row right of the group above goes on +1 a column, a group
// enters the band +1 a row below the group above), so none is below the
// true value; and every cell of an alignment of cost at most `bound` lies
// in the band (a cell on diagonal d = column - row costs at least |d| to
// reach and |shift - d| to leave), where the true recurrence computes it
// from its neighbours. So a final value of at most `bound` is the distance,
// a value above `bound` on the last cell's diagonal proves it larger, and
// the final value is never below it.
template <class Steps>
BandedRun run_bands(const CodedTexts& texts, std::uint64_t bound) {
  constexpr std::size_t kGroupRows = Steps::kStrips * kWordBits;
  const std::size_t rows = texts.pattern.size();
  const std::size_t columns = texts.text.size();
  const std::size_t shift = columns - rows;
  const std::size_t right = (bound + shift) / 2;  // the most column - row of a cell in the band
  const std::size_t left = (bound - shift) / 2;   // the most row - column

  GroupTable<Steps::kStrips> table(texts);
  WorkMeter meter(kStepsPerCheck);
  std::vector<std::uint8_t> crossings(columns + 1 + 2 * kStepPadding, kRightward);
  std::uint8_t* const crossing = crossings.data() + kStepPadding;
  std::size_t above_last = 0;     // the last column of the group above (0: the table's top row)
  std::int64_t above_bottom = 0;  // the group above's bottom value there
  BandedRun exceeded;
  for (std::size_t top = 0; top < rows; top += kGroupRows) {
    const std::size_t height = std::min(kGroupRows, rows - top);
    const GroupColumns band = columns_of(top, height, columns, right, left);
    const GroupPass pass{table.masks(),
                         table.reversed_entries(),
                         columns,
                         crossing,
                         band.first,
                         band.last,
                         (height + kWordBits - 1) / kWordBits,
                         static_cast<unsigned>((height - 1) % kWordBits)};
    // The value at (top, first - 1), where this group's rows enter the band.
    const std::int64_t corner =
        pass.first == 1 ? static_cast<std::int64_t>(top) : bottom_at(crossing, pass.first - 1, above_last, above_bottom);
    // Right of the group above, its bottom row goes on +1 a column.
    if (pass.last > above_last) std::fill(crossing + above_last + 1, crossing + pass.last + 1, kRightward);

    const std::span<const std::uint32_t> group_rows = texts.pattern.subspan(top, height);
    table.enter(group_rows, pass.first, pass.last);
    run_group<Steps>(pass, meter);
    table.leave(group_rows);
    const std::int64_t bottom = corner + static_cast<std::int64_t>(height) + sum_of(crossing, pass.first, pass.last);
    above_last = pass.last;
    above_bottom = bottom;

    // The cell of the bottom row on the last cell's diagonal.
    const auto on_diagonal = static_cast<std::uint64_t>(bottom_at(crossing, top + height + shift, pass.last, bottom));
    if (exceeded.exceeding == 0 && on_diagonal > bound) {
      exceeded.exceeding = on_diagonal;
      exceeded.row = top + height;
      // Going on pays when the values grew in a few places (the best
      // alignment in the band is then likely the best of all); where they
      // grew evenly, the distance lies bands away and the next run is wider.
      const double steady_growth = static_cast<double>(on_diagonal - shift) * static_cast<double>(rows) /
                                   static_cast<double>(exceeded.row);
      if (static_cast<double>(shift) + steady_growth > 4.0 * static_cast<double>(bound)) return exceeded;
    }
  }
  if (exceeded.exceeding == 0) return {static_cast<std::uint64_t>(above_bottom), 0, 0, std::nullopt};
  // The last group's diagonal cell is the last cell.
  exceeded.upper = static_cast<std::uint64_t>(above_bottom);
  return exceeded;
}

// The group steps a run with `bound` takes, at most.
double banded_cost(std::size_t rows, std::size_t columns, std::uint64_t bound, StripSteps steps) {
  const std::size_t shift = columns - rows;
  const std::size_t height = group_rows(steps);
  double cost = 0;
  for (std::size_t top = 0; top < rows; top += height) {
    const GroupColumns band = columns_of(top, height, columns, (bound + shift) / 2, (bound - shift) / 2);
    cost += static_cast<double>(band.last + 1 - band.first);
  }
  return cost;
}

// The first band: wide enough for texts that differ in a few places.
constexpr std::uint64_t kFirstBand = 128;

// Where a failed run stopped: the row of its last group and the value on the
// last cell's diagonal there, a lower bound of the distance.
struct Sighting {
  double row;
  double value;
};

// The band after a run with `bound` stopped at `seen`. The distance is
// predicted from how fast the values on the diagonal grew, overall and
// since the previous run stopped (texts that differ in one place grow there
// and nowhere else), an eighth added for margin. The band grows by half at
// least, so that the failed runs cost a small multiple of the last one, and
// by four times at most, unless the growth is steady (both rates agree
// within an eighth: the texts differ evenly) and the prediction is trusted.
std::uint64_t next_bound(std::uint64_t bound, Sighting seen, const std::optional<Sighting>& previous, std::size_t rows,
                         std::size_t shift) {
  const double overall = (seen.value - static_cast<double>(shift)) / seen.row;
  double recent = overall;
  if (previous && seen.row > previous->row) recent = (seen.value - previous->value) / (seen.row - previous->row);
  const bool is_steady = previous && std::abs(recent - overall) <= std::max(recent, overall) / 8;
  const double predicted = (seen.value + std::max(overall, recent) * (static_cast<double>(rows) - seen.row)) * 9 / 8;
  const double least = 1.5 * static_cast<double>(bound);
  const double most = is_steady ? predicted : 4.0 * static_cast<double>(bound);
  return static_cast<std::uint64_t>(std::max(least, std::min(predicted, most)));
}

}  // namespace

BandedRun banded_distance(const CodedTexts& texts, std::uint64_t bound, StripSteps steps) {
  switch (vectors_for(steps)) {
#if defined(__x86_64__)
    case Vectors::kAvx512:
      return run_bands<Avx512Steps>(texts, bound);
    case Vectors::kAvx2:
      return run_bands<Avx2Steps>(texts, bound);
#endif
    default:
      return run_bands<PortableSteps>(texts, bound);
  }
}

// A band that would cost half the whole table's price or more is the whole
// table: a failed run and the whole table would cost more than the whole
// table alone.
std::uint64_t distance_in_bands(const CodedTexts& texts, StripSteps steps) {
  const std::size_t rows = texts.pattern.size();
  const std::size_t columns = texts.text.size();
  const std::size_t shift = columns - rows;
  const double whole = banded_cost(rows, columns, columns, steps);
  std::uint64_t bound = shift + kFirstBand;
  std::optional<Sighting> previous;
  while (true) {
    if (bound >= columns || banded_cost(rows, columns, bound, steps) >= whole / 2) {
      // No distance exceeds the longer length: this run always ends it.
      return banded_distance(texts, columns, steps).distance.value();
    }
    const BandedRun run = banded_distance(texts, bound, steps);
    if (run.distance) return *run.distance;
    // A run with the upper bound as its bound cannot fail.
    if (run.upper) {
      bound = *run.upper;
      continue;
    }
    const Sighting seen{static_cast<double>(run.row), static_cast<double>(run.exceeding)};
    bound = next_bound(bound, seen, previous, rows, shift);
    previous = seen;
  }
}

}  // namespace tarnwick::evaluation::detail
