// The inner loop of banded_distance.cpp: one group of strips of 64 rows
// advanced over its columns, strip q a column behind strip q - 1 (at step t
// it advances column t - q with the difference strip q - 1 left at its
// bottom in step t - 1), so the strips' step chains overlap. Built for any
// processor (four strips, in registers), for AVX2 (four strips, the lanes of
// a vector) and for AVX-512 (eight strips, the lanes of a vector); all
// compute the same bits.
// Thread safety: pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "work_meter.hpp"

namespace tarnwick::evaluation::detail {

constexpr std::size_t kWordBits = 64;

// A difference crossing a row boundary in one column, one byte: bit 0 set for
// +1, bit 1 set for -1, neither for 0.
constexpr std::uint8_t kRightward = 1;  // +1: a row walked along from the left

// Entries readable before and after the columns', and differences before
// and after the columns: the vector steps load whole windows.
constexpr std::size_t kStepPadding = 16;

// One group over its columns `first` to `last` (counted from 1).
struct GroupPass {
  const std::uint64_t* masks;              // per character, a word per strip: the rows where it stands
  const std::uint32_t* reversed_entries;   // per column, where its character's words start in `masks`, last
                                           // column first: column c's at [columns - c]
  std::size_t columns;                     // the text's length
  std::uint8_t* crossing;                  // per column: in, the difference at the group's top; out, at its bottom
  std::size_t first;
  std::size_t last;
  std::size_t strips;                      // the group's strips: 1 to the steps' kStrips
  unsigned bottom_bit;                     // the group's last row in its last strip's word
};

// Word steps between two looks at the cancel token: a few hundred
// microseconds of work.
constexpr std::size_t kStepsPerCheck = std::size_t{1} << 17;

// Each runs a group: reads the differences entering at its top from
// `crossing` and leaves there those at its bottom, for its columns.
struct PortableSteps {
  static constexpr std::size_t kStrips = 4;  // enough chains to keep the units busy; more would not fit the registers
  static void run(const GroupPass& pass, WorkMeter& meter);
};

#if defined(__x86_64__)
// REQUIRES: cpu::features().avx2.
struct Avx2Steps {
  static constexpr std::size_t kStrips = 4;
  static void run(const GroupPass& pass, WorkMeter& meter);
};

// REQUIRES: cpu::features().avx512f.
struct Avx512Steps {
  static constexpr std::size_t kStrips = 8;
  static void run(const GroupPass& pass, WorkMeter& meter);
};
#endif

}  // namespace tarnwick::evaluation::detail
