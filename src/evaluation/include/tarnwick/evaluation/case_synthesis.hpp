// Case synthesis: a chat model, asked once through structured output, grows
// a golden dataset from a few seed cases. Returned cases that are blank or
// repeat a seed (white space around them and letter case aside) are dropped
// and the rest cut to the count asked for; the seeds are never part of the
// result.
//
// Thread safety: pure apart from the model call; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/core/json.hpp"
#include "tarnwick/evaluation/eval_case.hpp"

namespace tarnwick::core {
class ChatModel;
}  // namespace tarnwick::core

namespace tarnwick::evaluation {

// One case as the model returns it, and as the seeds are shown to it.
struct SynthCase {
  std::string input;
  std::optional<std::string> expected;  // null and missing both read as absent

  // The record as core's reader reads it (core/record.hpp).
  static constexpr std::string_view kRecordName = "SynthCase";
  static constexpr auto record_fields();

  // An object with "input" (a string, required) and "expected" (a string,
  // null or missing; other members ignored), or an array [input] or
  // [input, expected]. Throws core::JsonError in the record wording.
  static SynthCase from_value(const core::Json& value);
};

// The model's reply: an object whose member "cases" (required) is an array
// of SynthCase, or the array form [cases]. Throws core::JsonError.
struct SynthBatch {
  std::vector<SynthCase> cases;

  static SynthBatch from_value(const core::Json& value);
};

// The response schema "EvalSynthBatch".
const core::Json& synth_batch_schema();

// The seeds as the model is shown them: a JSON array in the pretty form of
// two-space indentation, members in the order input, expected ("expected"
// left out when absent), non-ASCII written as it is.
std::string seeds_listing(std::span<const EvalCase> seeds);

// What two inputs share when they repeat each other: the input trimmed of
// White_Space, then lowered by the full Unicode mapping of the root locale.
std::string repeat_key(std::string_view input);

// At most `target_count` new cases (metadata null), after one model call.
// Throws core::Error: InvalidInput "synthesize_eval_cases: need at least one
// seed" (before anything else, also for a target count of 0); the model's
// and the structured-output adapter's errors unchanged; Other "synth: bad
// batch json: {}" for a reply that does not fit SynthBatch. A target count
// of 0 asks nothing. REQUIRES: model is not null.
std::vector<EvalCase> synthesize_eval_cases(const std::shared_ptr<core::ChatModel>& model,
                                            std::span<const EvalCase> seeds, std::uint64_t target_count,
                                            const std::optional<std::string>& criteria);

}  // namespace tarnwick::evaluation
