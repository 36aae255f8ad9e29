/*
 * Scores how closely a run's sequence of tool calls matches an expected one, comparing steps by
 * their `tool` name alone. A policy name is first turned into an enum value, and
 * evaluate_trajectory sends both sequences to the one scorer for that value. Two scorers divide by
 * the number of expected steps, so extra actual calls cost nothing there; the exact and
 * edit-distance scorers do count them against the result.
 */
#include "tarnwick/evaluation/trajectory.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "common_subsequence.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/evaluation/metrics.hpp"
#include "tarnwick/text/boundaries.hpp"
#include "work_meter.hpp"

namespace tarnwick::evaluation {
namespace {

// Steps (names hashed, or cells of the subsequence table) between two looks
// at the cancel token: a few milliseconds of work at most, so that Ctrl-C
// stops a score over long trajectories.
constexpr std::size_t kStepsPerCheck = std::size_t{1} << 16;

// Each expected step counts separately, but a single actual call satisfies all its repeats:
// expected a, a, b against actual a gives 2/3.
double share_called(std::span<const TrajectoryStep> actual, std::span<const TrajectoryStep> expected) {
  if (expected.empty()) return 1.0;
  // One meter spans both loops, so their steps add up towards the same cancellation check.
  detail::WorkMeter meter(kStepsPerCheck);
  // The set holds views into the names in `actual`, which must outlive it.
  std::unordered_set<std::string_view> called;
  for (const TrajectoryStep& step : actual) {
    meter.add(1);
    called.insert(step.tool);
  }
  const auto found = std::count_if(expected.begin(), expected.end(), [&](const TrajectoryStep& step) {
    meter.add(1);
    return called.contains(step.tool);
  });
  return static_cast<double>(found) / static_cast<double>(expected.size());
}

double same_order(std::span<const TrajectoryStep> actual, std::span<const TrajectoryStep> expected) {
  // The four-iterator form also compares lengths, so a missing or extra step gives 0.0, and two
  // empty sequences give 1.0.
  const bool is_same = std::equal(actual.begin(), actual.end(), expected.begin(), expected.end(),
                                  [](const TrajectoryStep& a, const TrajectoryStep& e) { return a.tool == e.tool; });
  return is_same ? 1.0 : 0.0;
}

// The views borrow from `steps`; the result must not be used after those steps are gone.
std::vector<std::string_view> names_of(std::span<const TrajectoryStep> steps) {
  std::vector<std::string_view> names;
  names.reserve(steps.size());
  for (const TrajectoryStep& step : steps) names.emplace_back(step.tool);
  return names;
}

// Order matters but gaps are allowed: actual a, x, b against expected a, b, c shares a, b and
// scores 2/3.
double common_subsequence(std::span<const TrajectoryStep> actual, std::span<const TrajectoryStep> expected) {
  if (expected.empty()) return 1.0;
  const std::size_t common = detail::common_subsequence_length(names_of(actual), names_of(expected));
  return static_cast<double>(common) / static_cast<double>(expected.size());
}

// The names joined by U+001F (the unit separator), which no name needs.
std::string joined_names(std::span<const TrajectoryStep> steps) {
  std::string joined;
  for (std::size_t index = 0; index < steps.size(); ++index) {
    if (index > 0) joined.push_back('\x1f');
    joined += steps[index].tool;
  }
  return joined;
}

// The distance is over the joined text, not whole steps, so similar names earn partial credit and
// separators count too. Actual ab, c joins to 4 code points and expected ab to 2; two deletions
// give 1 - 2/4 = 0.5.
double edit_similarity(std::span<const TrajectoryStep> actual, std::span<const TrajectoryStep> expected) {
  if (actual.empty() && expected.empty()) return 1.0;
  const std::string joined_actual = joined_names(actual);
  const std::string joined_expected = joined_names(expected);
  const std::size_t longer = std::max(text::count_code_points(joined_actual), text::count_code_points(joined_expected));
  // Steps whose names are empty can still join to nothing; this avoids dividing zero by zero.
  if (longer == 0) return 1.0;
  const auto distance = static_cast<double>(levenshtein_distance(joined_actual, joined_expected));
  return 1.0 - distance / static_cast<double>(longer);
}

}  // namespace

// Matching is exact and case-sensitive; anything else, an empty name included, throws
// kInvalidInput.
TrajectoryPolicy trajectory_policy_named(std::string_view name) {
  if (name == "contains_all") return TrajectoryPolicy::kContainsAll;
  if (name == "exact_order") return TrajectoryPolicy::kExactOrder;
  if (name == "subsequence") return TrajectoryPolicy::kSubsequence;
  if (name == "levenshtein") return TrajectoryPolicy::kLevenshtein;
  throw core::Error(core::ErrorKind::kInvalidInput,
                    fmt::format("unknown policy `{}`; expected one of contains_all, exact_order, subsequence, levenshtein",
                                name));
}

double evaluate_trajectory(std::span<const TrajectoryStep> actual, std::span<const TrajectoryStep> expected,
                           TrajectoryPolicy policy) {
  switch (policy) {
    case TrajectoryPolicy::kContainsAll:
      return share_called(actual, expected);
    case TrajectoryPolicy::kExactOrder:
      return same_order(actual, expected);
    case TrajectoryPolicy::kSubsequence:
      return common_subsequence(actual, expected);
    case TrajectoryPolicy::kLevenshtein:
      return edit_similarity(actual, expected);
  }
  // Reached only when `policy` holds a value outside the cases above.
  return 0.0;
}

}  // namespace tarnwick::evaluation
