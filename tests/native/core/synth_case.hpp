// SynthCase: one synthesised evaluation case, read from the already parsed
// JSON value of a model's reply by the record rules of messages. Kept with
// the tests that hold those rules to their wording until a caller of its own
// needs it. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tarnwick/core/json.hpp"

namespace tarnwick::core {

struct SynthCase {
  std::string input;
  std::optional<std::string> expected;  // absent or null: none

  bool operator==(const SynthCase&) const = default;

  // Reads one case: an object with "input" (required) and "expected", or
  // the array [input] / [input, expected]. Throws JsonError (no position).
  static SynthCase from_value(const Json& value);
  // Reads a JSON array of cases; the first failing case ends the read.
  static std::vector<SynthCase> list_from_value(const Json& value);
};

}  // namespace tarnwick::core
