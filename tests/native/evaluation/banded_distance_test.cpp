#include "banded_distance.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "edit_distance.hpp"

namespace tarnwick::evaluation::detail {
namespace {

using Codes = std::vector<std::uint32_t>;

// A pair and its distance by the table. The longer text is the text, as the
// kernel requires; codes count from 1 and those of the text above
// `distinct` stand for characters the pattern lacks.
struct Pair {
  Codes pattern;
  Codes text;
  std::uint32_t distinct;
  std::uint64_t distance;
};

Codes random_codes(std::mt19937_64& generator, std::size_t length, std::uint32_t alphabet) {
  Codes codes(length);
  for (std::uint32_t& code : codes) code = 1 + static_cast<std::uint32_t>(generator() % alphabet);
  return codes;
}

Pair make_pair(Codes a, Codes b) {
  if (a.size() > b.size()) std::swap(a, b);
  std::uint32_t distinct = 0;
  for (const std::uint32_t code : a) distinct = std::max(distinct, code);
  // Codes the pattern lacks are 0 to the kernel.
  Codes text = b;
  for (std::uint32_t& code : text) {
    if (code > distinct) code = 0;
  }
  const std::u32string first(a.begin(), a.end());
  const std::u32string second(b.begin(), b.end());
  return {a, text, distinct, edit_distance_by_table(first, second)};
}

// Pairs across the group edges of both steps (256 and 512 rows), random and
// near and differing in one region, over small and large alphabets.
std::vector<Pair> pairs() {
  std::mt19937_64 generator(17);
  std::vector<Pair> made;
  for (const std::size_t length : {65u, 255u, 256u, 257u, 511u, 512u, 513u, 767u, 1025u, 1600u}) {
    for (const std::uint32_t alphabet : {2u, 26u, 3000u}) {
      made.push_back(make_pair(random_codes(generator, length, alphabet),
                               random_codes(generator, length + generator() % 40, alphabet)));
      Codes near = random_codes(generator, length, alphabet);
      Codes edited = near;
      for (std::size_t edit = 0; edit < length / 30 + 1; ++edit) edited[generator() % length] = 1 + generator() % alphabet;
      edited.insert(edited.begin() + static_cast<std::ptrdiff_t>(generator() % length), 7);
      made.push_back(make_pair(near, edited));
      // One region differs inside a shared middle, with different ends.
      const Codes middle = random_codes(generator, length, alphabet);
      Codes a = random_codes(generator, 3, alphabet);
      Codes b = random_codes(generator, 3, alphabet);
      a.insert(a.end(), middle.begin(), middle.begin() + static_cast<std::ptrdiff_t>(length / 2));
      b.insert(b.end(), middle.begin(), middle.begin() + static_cast<std::ptrdiff_t>(length / 2));
      const Codes region_a = random_codes(generator, length / 3, alphabet);
      const Codes region_b = random_codes(generator, length / 5, alphabet);
      a.insert(a.end(), region_a.begin(), region_a.end());
      b.insert(b.end(), region_b.begin(), region_b.end());
      a.insert(a.end(), middle.begin() + static_cast<std::ptrdiff_t>(length / 2), middle.end());
      b.insert(b.end(), middle.begin() + static_cast<std::ptrdiff_t>(length / 2), middle.end());
      made.push_back(make_pair(a, b));
    }
  }
  // More distinct characters than any steps keep a table row each for
  // (their groups number their own), far and near.
  Codes many = random_codes(generator, 9000, 1u << 24);
  made.push_back(make_pair(many, random_codes(generator, 9100, 1u << 24)));
  Codes near_many = many;
  for (std::size_t edit = 0; edit < 300; ++edit) near_many[generator() % near_many.size()] = 1 + generator() % (1u << 24);
  made.push_back(make_pair(many, near_many));
  return made;
}

// Made once: the table's distances of the largest pairs take a while.
const std::vector<Pair>& all_pairs() {
  static const std::vector<Pair> made = pairs();
  return made;
}

CodedTexts coded(const Pair& pair) { return {pair.pattern, pair.text, pair.distinct}; }

// Every steps, those this processor lacks standing in for the portable ones.
constexpr StripSteps kEverySteps[] = {StripSteps::kPortable, StripSteps::kAvx2, StripSteps::kAvx512,
                                      StripSteps::kFastest};

TEST(BandedDistance, EveryStepsAgreeWithTheTable) {
  for (const Pair& pair : all_pairs()) {
    for (const StripSteps steps : kEverySteps) {
      ASSERT_EQ(distance_in_bands(coded(pair), steps), pair.distance)
          << pair.pattern.size() << " x " << pair.text.size() << " steps " << static_cast<int>(steps);
    }
  }
}

TEST(BandedDistance, ARunWithABoundKeepsItsPromises) {
  // At most the bound: the distance. Above it: a lower bound seen on the
  // way, and an upper bound when the run went on to the end.
  for (const Pair& pair : all_pairs()) {
    const std::uint64_t shift = pair.text.size() - pair.pattern.size();
    for (const StripSteps steps : kEverySteps) {
      for (const std::uint64_t bound : {shift, shift + 1, pair.distance - 1, pair.distance, pair.distance + 1,
                                        pair.distance + 200}) {
        if (bound < shift) continue;
        const BandedRun run = banded_distance(coded(pair), bound, steps);
        if (pair.distance <= bound) {
          ASSERT_EQ(run.distance, pair.distance) << pair.pattern.size() << " bound " << bound;
          continue;
        }
        ASSERT_FALSE(run.distance.has_value());
        ASSERT_GT(run.exceeding, bound);
        ASSERT_LE(run.exceeding, pair.distance);
        if (run.upper) {
          ASSERT_GE(*run.upper, pair.distance);
        }
      }
    }
  }
}

}  // namespace
}  // namespace tarnwick::evaluation::detail
