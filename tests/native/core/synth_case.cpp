/*
 * Reads SynthCase records from parsed JSON, by key from an object or by position from an array,
 * and throws at the first mismatch. list_from_value applies from_value to each element.
 */
#include "synth_case.hpp"

#include <nlohmann/json.hpp>

#include "value_fields.hpp"

namespace tarnwick::core {

SynthCase SynthCase::from_value(const Json& value) {
  SynthCase synth_case;
  if (value.is_object()) {
    // A flag, because an empty string is a valid input. It is tested after the loop, so a badly
    // typed "expected" is reported before a missing "input".
    bool has_input = false;
    // Members come in key order: "expected" before "input".
    for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
      if (key == "input") {
        synth_case.input = string_from_value(member);
        has_input = true;
      } else if (key == "expected") {
        synth_case.expected = optional_string_from_value(member);
      }
    }
    if (!has_input) throw missing_field("input");
    return synth_case;
  }
  if (!value.is_array()) throw invalid_type(describe_json(value), "struct SynthCase");
  const std::size_t length = value.size();
  if (length < 1) throw invalid_length(0, "struct SynthCase with 2 elements");
  synth_case.input = string_from_value(value[0]);
  if (length > 1) synth_case.expected = optional_string_from_value(value[1]);
  // Checked last: [5, "x", "y"] fails on the 5, not on its length.
  if (length > 2) throw invalid_length(length, "fewer elements in array");
  return synth_case;
}

std::vector<SynthCase> SynthCase::list_from_value(const Json& value) {
  return sequence_from_value<SynthCase>(value, SynthCase::from_value);
}

}  // namespace tarnwick::core
