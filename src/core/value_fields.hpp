// Reading a list of records from an already parsed value, in the record
// wording (no positions: the value came from no text). The single-field
// readers are public (record.hpp).
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "tarnwick/core/record.hpp"

namespace tarnwick::core {

// A JSON array whose elements `read_element` turns into records; the first
// failing element ends the read.
template <typename Element, typename ReadElement>
std::vector<Element> records_from_value(const Json& value, ReadElement read_element) {
  const std::vector<Json>& items = sequence_from_value(value);
  std::vector<Element> elements;
  elements.reserve(items.size());
  for (const Json& item : items) elements.push_back(read_element(item));
  return elements;
}

}  // namespace tarnwick::core
