// Reading record fields from an already parsed value, in the record wording
// (no positions: the value came from no text).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnwick/core/json.hpp"

namespace tarnwick::core {

inline std::string string_from_value(const Json& value) {
  if (!value.is_string()) throw invalid_type(describe_json(value), "a string");
  return value.get_ref<const std::string&>();
}

// A string, or null for none.
inline std::optional<std::string> optional_string_from_value(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return string_from_value(value);
}

// A JSON array whose elements `read_element` turns into records; the first
// failing element ends the read.
template <typename Element, typename ReadElement>
std::vector<Element> sequence_from_value(const Json& value, ReadElement read_element) {
  if (!value.is_array()) throw invalid_type(describe_json(value), "a sequence");
  std::vector<Element> elements;
  elements.reserve(value.size());
  for (const Json& element : value) elements.push_back(read_element(element));
  return elements;
}

}  // namespace tarnwick::core
