// Reading the fields of a model's JSON verdict, in the record wording of
// core/json.hpp ("invalid type: null, expected a string"). Private to the
// component.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tarnwick/core/json.hpp"

namespace tarnwick::evaluation {

// A string member; anything else throws core::JsonError (invalid type).
inline std::string read_text_field(const core::Json& value) {
  if (!value.is_string()) throw core::invalid_type(core::describe_json(value), "a string");
  return value.get<std::string>();
}

// A string or null (nullopt).
inline std::optional<std::string> read_optional_text_field(const core::Json& value) {
  if (value.is_null()) return std::nullopt;
  return read_text_field(value);
}

}  // namespace tarnwick::evaluation
