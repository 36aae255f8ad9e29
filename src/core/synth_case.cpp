/*
 * Reads test cases from JSON, each either an object with "input" and "expected" or an array
 * holding the two in that order. The input is required and must be a string; the expected text may
 * be null or left out, and both give an empty optional.
 */
#include "tarnwick/core/synth_case.hpp"

#include <nlohmann/json.hpp>

namespace tarnwick::core {
namespace {

std::string input_from_value(const Json& value) {
  if (!value.is_string()) throw invalid_type(describe_json(value), "a string");
  return value.get_ref<const std::string&>();
}

std::optional<std::string> expected_from_value(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) throw invalid_type(describe_json(value), "a string");
  return value.get_ref<const std::string&>();
}

}  // namespace

SynthCase SynthCase::from_value(const Json& value) {
  SynthCase synth_case;
  if (value.is_object()) {
    bool has_input = false;
    // Members come in key order: "expected" before "input".
    for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
      // Other keys are ignored.
      if (key == "input") {
        synth_case.input = input_from_value(member);
        has_input = true;
      } else if (key == "expected") {
        synth_case.expected = expected_from_value(member);
      }
    }
    // Checked after the loop, so a wrongly typed "expected" is reported before a missing "input".
    if (!has_input) throw missing_field("input");
    return synth_case;
  }
  if (!value.is_array()) throw invalid_type(describe_json(value), "struct SynthCase");
  const std::size_t length = value.size();
  if (length < 1) throw invalid_length(0, "struct SynthCase with 2 elements");
  synth_case.input = input_from_value(value[0]);
  if (length > 1) synth_case.expected = expected_from_value(value[1]);
  // Both elements are read first, so in [1, "a", "b"] the number is reported, not the length.
  if (length > 2) throw invalid_length(length, "fewer elements in array");
  return synth_case;
}

std::vector<SynthCase> SynthCase::list_from_value(const Json& value) {
  if (!value.is_array()) throw invalid_type(describe_json(value), "a sequence");
  std::vector<SynthCase> cases;
  cases.reserve(value.size());
  // The first bad element throws, and no partial list is returned.
  for (const Json& element : value) cases.push_back(from_value(element));
  return cases;
}

}  // namespace tarnwick::core
