#include "banded_distance.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "tarnwick/runtime/wait.hpp"

namespace tarnwick::evaluation::detail {
namespace {

constexpr std::size_t kWordBits = 64;
// Strips advanced together: three already keep the units busy on current
// processors (a step is some twenty operations over a chain of about twelve);
// a fourth hides the odd cache miss of a large alphabet's table.
constexpr std::size_t kStrips = 4;
constexpr std::size_t kGroupRows = kStrips * kWordBits;
// Word steps between two looks at the cancel token: a few hundred
// microseconds of work.
constexpr std::size_t kStepsPerCheck = std::size_t{1} << 17;

// Counts word steps and looks at the cancel token every kStepsPerCheck.
class WorkMeter {
 public:
  void add(std::size_t steps) {
    done_ += steps;
    if (done_ < kStepsPerCheck) return;
    done_ = 0;
    runtime::cancellation_point();
  }

 private:
  std::size_t done_ = 0;
};

// The vertical differences of a strip's rows in one column: a set bit of
// `plus` is +1 from the row above, of `minus` -1. A strip enters the band
// with every row one more than the row above.
struct Vertical {
  std::uint64_t plus = ~std::uint64_t{0};
  std::uint64_t minus = 0;
};

// A horizontal difference crossing a row boundary (from one strip into the
// one below): +1 (plus is 1), -1 (minus is 1) or 0.
struct Horizontal {
  std::uint64_t plus = 0;
  std::uint64_t minus = 0;
};

// Kept per column at a group's bottom row, a byte each: bit 0 plus, bit 1 minus.
std::uint8_t encode(Horizontal difference) noexcept {
  return static_cast<std::uint8_t>(difference.plus | (difference.minus << 1));
}
Horizontal decode(std::uint8_t code) noexcept { return {code & 1u, static_cast<std::uint64_t>(code >> 1)}; }
int value_of(std::uint8_t code) noexcept { return (code & 1) - (code >> 1); }
constexpr std::uint8_t kRightward = 1;  // +1: a row entered from the left

// One column step of one strip (Myers 1999, the block form): `match` marks
// the rows whose pattern character equals the column's text character, `in`
// is the difference entering at the strip's top. Returns the difference at
// row `bottom_bit` (the strip's last row), and updates the strip's column.
inline Horizontal advance(Vertical& column, std::uint64_t match, Horizontal in, unsigned bottom_bit) noexcept {
  const std::uint64_t vertical = match | column.minus;
  match |= in.minus;
  const std::uint64_t diagonal = (((match & column.plus) + column.plus) ^ column.plus) | match;
  std::uint64_t plus = column.minus | ~(diagonal | column.plus);
  std::uint64_t minus = column.plus & diagonal;
  const Horizontal out{(plus >> bottom_bit) & 1, (minus >> bottom_bit) & 1};
  plus = (plus << 1) | in.plus;
  minus = (minus << 1) | in.minus;
  column.plus = minus | ~(vertical | plus);
  column.minus = plus & vertical;
  return out;
}

using GroupMasks = std::array<std::uint64_t, kStrips>;

// Where each character stands in one group's rows: a word per strip, read
// together. One table for every group: a group sets the entries of its own
// characters and clears them after, so the table costs its size once.
class GroupMatches {
 public:
  explicit GroupMatches(std::uint32_t distinct) : masks_(static_cast<std::size_t>(distinct) + 1, GroupMasks{}) {}

  void mark(std::span<const std::uint32_t> rows) noexcept {
    for (std::size_t row = 0; row < rows.size(); ++row) {
      masks_[rows[row]][row / kWordBits] |= std::uint64_t{1} << (row % kWordBits);
    }
  }
  void clear(std::span<const std::uint32_t> rows) noexcept {
    for (const std::uint32_t code : rows) masks_[code] = GroupMasks{};
  }
  const GroupMasks* data() const noexcept { return masks_.data(); }

 private:
  std::vector<GroupMasks> masks_;  // by character code; 0 (no character of the pattern) stays empty
};

// One group's pass over its columns `first` to `last` (counted from 1).
struct GroupPass {
  const GroupMasks* masks;
  const std::uint32_t* text;  // text[column - 1]
  std::uint8_t* crossing;     // per column: the difference entering at the top; the one leaving at the bottom
  std::size_t first;
  std::size_t last;
  unsigned bottom_bit;        // the group's last row in its last strip's word
};

// The strips of one group: each strip's column and the difference it left
// at its bottom in the step before.
template <std::size_t kCount>
struct Strips {
  std::array<Vertical, kCount> columns{};
  std::array<Horizontal, kCount> out{};
};

// Step t of a group: strip q advances column t - q with the difference strip
// q - 1 left at step t - 1, so the strips' chains overlap. kWhole: every
// strip's column lies within the pass (the steps between the first few and
// the last few).
template <bool kWhole, std::size_t kCount>
inline void step(std::array<Vertical, kCount>& columns, std::array<Horizontal, kCount>& out, const GroupPass& pass,
                 std::size_t t, std::int64_t& bottom) noexcept {
  const std::array<Horizontal, kCount> above = out;
  [&]<std::size_t... kStrip>(std::index_sequence<kStrip...>) {
    (
        [&] {
          if constexpr (!kWhole) {
            if (t < pass.first + kStrip || t > pass.last + kStrip) return;
          }
          const std::size_t column = t - kStrip;
          const Horizontal in = kStrip == 0 ? decode(pass.crossing[column]) : above[kStrip == 0 ? 0 : kStrip - 1];
          constexpr bool kIsBottom = kStrip + 1 == kCount;
          const unsigned bit = kIsBottom ? pass.bottom_bit : kWordBits - 1;
          out[kStrip] = advance(columns[kStrip], pass.masks[pass.text[column - 1]][kStrip], in, bit);
          if constexpr (kIsBottom) {
            pass.crossing[column] = encode(out[kStrip]);
            bottom += static_cast<std::int64_t>(out[kStrip].plus) - static_cast<std::int64_t>(out[kStrip].minus);
          }
        }(),
        ...);
  }(std::make_index_sequence<kCount>{});
}

// Steps `from` to `to`, all whole, with the strips in locals (registers).
template <std::size_t kCount>
void run_whole(Strips<kCount>& strips, const GroupPass& pass, std::size_t from, std::size_t to,
               std::int64_t& bottom) noexcept {
  std::array<Vertical, kCount> columns = strips.columns;
  std::array<Horizontal, kCount> out = strips.out;
  std::int64_t value = bottom;
  for (std::size_t t = from; t <= to; ++t) step<true>(columns, out, pass, t, value);
  strips.columns = columns;
  strips.out = out;
  bottom = value;
}

// Runs one group over its columns; `bottom` enters as the value of the
// group's last row left of `first` and leaves as its value at `last`.
template <std::size_t kCount>
std::int64_t run_group(const GroupPass& pass, std::int64_t bottom, WorkMeter& meter) {
  Strips<kCount> strips;
  const std::size_t end = pass.last + kCount - 1;
  const std::size_t whole_from = pass.first + kCount - 1;
  std::size_t t = pass.first;
  for (; t < whole_from && t <= end; ++t) step<false>(strips.columns, strips.out, pass, t, bottom);
  constexpr std::size_t kColumnsPerCheck = kStepsPerCheck / kCount;
  while (t <= pass.last) {
    const std::size_t stop = std::min(pass.last, t + kColumnsPerCheck - 1);
    meter.add((stop + 1 - t) * kCount);
    run_whole(strips, pass, t, stop, bottom);
    t = stop + 1;
  }
  for (; t <= end; ++t) step<false>(strips.columns, strips.out, pass, t, bottom);
  return bottom;
}

std::int64_t run_group(std::size_t strips, const GroupPass& pass, std::int64_t bottom, WorkMeter& meter) {
  switch (strips) {
    case 1:
      return run_group<1>(pass, bottom, meter);
    case 2:
      return run_group<2>(pass, bottom, meter);
    case 3:
      return run_group<3>(pass, bottom, meter);
    default:
      return run_group<4>(pass, bottom, meter);
  }
}

// The value at the group's bottom row in `column`, from its value at `last`.
std::int64_t bottom_at(const std::vector<std::uint8_t>& crossing, std::size_t column, std::size_t last,
                       std::int64_t bottom_at_last) {
  for (std::size_t later = column + 1; later <= last; ++later) bottom_at_last -= value_of(crossing[later]);
  return bottom_at_last;
}

}  // namespace

// Why the result is exact: every value computed is the cost of some
// alignment (cells outside the band are stood in for by straight moves: a
// group's top row right of the group above goes on +1 a column, a group
// enters the band +1 a row below the group above), so none is below the
// true value; and every cell of an alignment of cost at most `bound` lies
// in the band (a cell on diagonal d = column - row costs at least |d| to
// reach and |shift - d| to leave), where the true recurrence computes it
// from its neighbours. So a final value of at most `bound` is the distance,
// and a value above `bound` on the last cell's diagonal proves it larger.
BandedRun banded_distance(const CodedTexts& texts, std::uint64_t bound) {
  const std::size_t rows = texts.pattern.size();
  const std::size_t columns = texts.text.size();
  const std::size_t shift = columns - rows;
  const std::size_t right = (bound + shift) / 2;  // the most column - row of a cell in the band
  const std::size_t left = (bound - shift) / 2;   // the most row - column

  GroupMatches matches(texts.distinct);
  WorkMeter meter;
  std::vector<std::uint8_t> crossing(columns + kStrips + 1, kRightward);
  std::size_t above_last = 0;       // the last column of the group above (0: the table's top row)
  std::int64_t above_bottom = 0;    // the group above's bottom value there
  for (std::size_t top = 0; top < rows; top += kGroupRows) {
    const std::size_t height = std::min(kGroupRows, rows - top);
    GroupPass pass{matches.data(), texts.text.data(), crossing.data(),
                   top + 1 > left ? top + 1 - left : 1, std::min(columns, top + height + right),
                   static_cast<unsigned>((height - 1) % kWordBits)};
    // The value at (top, first - 1), where this group's rows enter the band.
    const std::int64_t corner = pass.first == 1 ? static_cast<std::int64_t>(top)
                                                : bottom_at(crossing, pass.first - 1, above_last, above_bottom);
    // Right of the group above, its bottom row goes on +1 a column.
    if (pass.last > above_last) std::fill(crossing.begin() + above_last + 1, crossing.begin() + pass.last + 1, kRightward);

    const std::span<const std::uint32_t> group_rows = texts.pattern.subspan(top, height);
    matches.mark(group_rows);
    const std::int64_t bottom =
        run_group((height + kWordBits - 1) / kWordBits, pass, corner + static_cast<std::int64_t>(height), meter);
    matches.clear(group_rows);

    // The cell of the bottom row on the last cell's diagonal.
    const std::size_t diagonal = top + height + shift;
    const std::int64_t on_diagonal = bottom_at(crossing, diagonal, pass.last, bottom);
    if (on_diagonal > static_cast<std::int64_t>(bound)) {
      return {std::nullopt, static_cast<std::uint64_t>(on_diagonal), top + height};
    }
    above_last = pass.last;
    above_bottom = bottom;
  }
  // The last group's diagonal cell is the last cell, checked above.
  return {static_cast<std::uint64_t>(above_bottom), 0, rows};
}

}  // namespace tarnwick::evaluation::detail
