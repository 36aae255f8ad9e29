/*
 * Compares common_subsequence_length with the plain table version on random name lists, then
 * checks cases whose answer is known beforehand and a cancelled run. Generators have fixed seeds,
 * so a failing case comes back on the next run.
 */
#include "common_subsequence.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/runtime/cancel.hpp"

namespace tarnwick::evaluation::detail {
namespace {

// Draws from tool_0 up to tool_(distinct - 1); a small distinct gives many repeats, and 1 makes
// all names equal.
std::vector<std::string> random_names(std::mt19937_64& generator, std::size_t length, std::size_t distinct) {
  std::vector<std::string> names(length);
  for (std::string& name : names) name = "tool_" + std::to_string(generator() % distinct);
  return names;
}

// The views point into names, so the vector must outlive them; callers keep it in a local.
std::vector<std::string_view> views(const std::vector<std::string>& names) {
  return {names.begin(), names.end()};
}

// Lengths around the word boundaries, where the carry crosses words and the
// last word is partly unused; few names (many matches, long carries) and many
// (sparse matches, names that never occur on the other side).
TEST(CommonSubsequence, AgreesWithTheTableOnRandomTrajectories) {
  std::mt19937_64 generator(11);
  for (const std::size_t distinct : {1, 2, 5, 300}) {
    for (const std::size_t expected_length : {1, 63, 64, 65, 127, 128, 129, 300}) {
      for (const std::size_t actual_length : {0, 1, 64, 200}) {
        const auto expected = random_names(generator, expected_length, distinct);
        const auto actual = random_names(generator, actual_length, distinct);
        ASSERT_EQ(common_subsequence_length(views(actual), views(expected)),
                  common_subsequence_length_by_table(views(actual), views(expected)))
            << distinct << " " << expected_length << " " << actual_length;
      }
    }
  }
}

// Thousands of names over a long trajectory: the matches are kept sparse.
TEST(CommonSubsequence, AgreesWithTheTableWhenNamesAreMany) {
  std::mt19937_64 generator(13);
  const auto expected = random_names(generator, 20000, 15000);
  // Takes the 300 names at 100 to 399 of expected, then puts 100 others in after the first 50. The
  // 300 keep their order, so the answer is at least 300 whatever the extras match.
  auto actual = std::vector<std::string>(expected.begin() + 100, expected.begin() + 400);
  const auto extra = random_names(generator, 100, 20000);
  actual.insert(actual.begin() + 50, extra.begin(), extra.end());
  ASSERT_EQ(common_subsequence_length(views(actual), views(expected)),
            common_subsequence_length_by_table(views(actual), views(expected)));
  EXPECT_GE(common_subsequence_length(views(actual), views(expected)), 300u);
}

TEST(CommonSubsequence, EqualAndDisjointTrajectories) {
  std::mt19937_64 generator(3);
  const auto names = random_names(generator, 1000, 7);
  EXPECT_EQ(common_subsequence_length(views(names), views(names)), 1000u);
  // Shares no name with the tool_ list, so nothing can match.
  const std::vector<std::string> other(1000, "elsewhere");
  EXPECT_EQ(common_subsequence_length(views(other), views(names)), 0u);
}

TEST(CommonSubsequence, LongRunStopsWhenItsTokenIsCancelled) {
  std::mt19937_64 generator(5);
  const auto expected = random_names(generator, 20000, 3);
  const auto actual = random_names(generator, 20000, 3);
  runtime::CancelScope scope;
  // Cancelled before the call, so the function has to look at the current token while it works;
  // the long inputs give it time to.
  scope.cancel();
  EXPECT_THROW(common_subsequence_length(views(actual), views(expected)), runtime::Cancelled);
}

}  // namespace
}  // namespace tarnwick::evaluation::detail
