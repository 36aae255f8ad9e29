#include "strip_steps.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace tarnwick::evaluation::detail {
namespace {

// The vertical differences of a strip's rows in one column: a set bit of
// `plus` is +1 from the row above, of `minus` -1. A strip enters the band
// with every row one more than the row above.
struct Vertical {
  std::uint64_t plus = ~std::uint64_t{0};
  std::uint64_t minus = 0;
};

// A horizontal difference crossing a row boundary: +1 (plus is 1), -1
// (minus is 1) or 0.
struct Horizontal {
  std::uint64_t plus = 0;
  std::uint64_t minus = 0;
};

std::uint8_t encode(Horizontal difference) noexcept {
  return static_cast<std::uint8_t>(difference.plus | (difference.minus << 1));
}
Horizontal decode(std::uint8_t code) noexcept { return {code & 1u, static_cast<std::uint64_t>(code >> 1)}; }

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

// The strips of one group: each strip's column and the difference it left
// at its bottom in the step before.
template <std::size_t kCount>
struct Strips {
  std::array<Vertical, kCount> columns{};
  std::array<Horizontal, kCount> out{};
};

// Step t: strip q advances column t - q. kWhole: every strip's column lies
// within the pass (all steps but the first and last few).
template <bool kWhole, std::size_t kCount>
inline void step(Strips<kCount>& strips, const GroupPass& pass, std::size_t t) noexcept {
  const std::array<Horizontal, kCount> above = strips.out;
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
          const std::uint64_t match = pass.masks[pass.reversed_entries[pass.columns - column] + kStrip];
          strips.out[kStrip] = advance(strips.columns[kStrip], match, in, bit);
          if constexpr (kIsBottom) pass.crossing[column] = encode(strips.out[kStrip]);
        }(),
        ...);
  }(std::make_index_sequence<kCount>{});
}

// Steps `from` to `to`, all whole, with the strips in locals: registers.
template <std::size_t kCount>
void run_whole(Strips<kCount>& strips, const GroupPass& pass, std::size_t from, std::size_t to) noexcept {
  Strips<kCount> local = strips;
  for (std::size_t t = from; t <= to; ++t) step<true>(local, pass, t);
  strips = local;
}

template <std::size_t kCount>
void run_group(const GroupPass& pass, WorkMeter& meter) {
  Strips<kCount> strips;
  const std::size_t end = pass.last + kCount - 1;
  const std::size_t whole_from = pass.first + kCount - 1;
  std::size_t t = pass.first;
  for (; t < whole_from && t <= end; ++t) step<false>(strips, pass, t);
  constexpr std::size_t kColumnsPerCheck = kStepsPerCheck / kCount;
  while (t <= pass.last) {
    const std::size_t stop = std::min(pass.last, t + kColumnsPerCheck - 1);
    meter.add((stop + 1 - t) * kCount);
    run_whole(strips, pass, t, stop);
    t = stop + 1;
  }
  for (; t <= end; ++t) step<false>(strips, pass, t);
}

}  // namespace

void PortableSteps::run(const GroupPass& pass, WorkMeter& meter) {
  switch (pass.strips) {
    case 1:
      return run_group<1>(pass, meter);
    case 2:
      return run_group<2>(pass, meter);
    case 3:
      return run_group<3>(pass, meter);
    default:
      return run_group<4>(pass, meter);
  }
}

}  // namespace tarnwick::evaluation::detail
