// EvalCase: one case of a golden dataset, as the harness runs it and the
// case synthesis produces it. A plain value; copy and move it freely.
#pragma once

#include <optional>
#include <string>

#include "tarnwick/core/json.hpp"

namespace tarnwick::evaluation {

struct EvalCase {
  std::string input;                    // what the target is given
  std::optional<std::string> expected;  // the reference answer, when there is one
  core::BoxedJson metadata;             // carried to the report untouched; null when none
};

}  // namespace tarnwick::evaluation
