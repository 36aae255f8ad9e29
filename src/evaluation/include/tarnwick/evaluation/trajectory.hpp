// Trajectory evaluation: the tool calls an agent made, scored against the
// ones expected under one of four rules. Only the tool names take part,
// compared byte for byte. Pure; any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tarnwick/core/json.hpp"

namespace tarnwick::evaluation {

// One call of a trajectory.
struct TrajectoryStep {
  std::string tool;                     // the name of the tool called
  std::optional<core::BoxedJson> input;  // the call's input when given; read by no rule
};

enum class TrajectoryPolicy {
  kContainsAll,  // "contains_all": the share of expected calls whose tool was called at all
  kExactOrder,   // "exact_order": 1 when the names agree position by position, else 0
  kSubsequence,  // "subsequence": longest common subsequence / expected length (the default)
  kLevenshtein,  // "levenshtein": 1 - edit distance / longer length of the names joined by U+001F
};

// The policy of a Python name (case-sensitive). Throws core::Error
// (InvalidInput, shown whole) "unknown policy `{}`; expected one of
// contains_all, exact_order, subsequence, levenshtein".
TrajectoryPolicy trajectory_policy_named(std::string_view name);

// The score in [0, 1], in double precision. Never fails.
double evaluate_trajectory(std::span<const TrajectoryStep> actual, std::span<const TrajectoryStep> expected,
                           TrajectoryPolicy policy);

}  // namespace tarnwick::evaluation
