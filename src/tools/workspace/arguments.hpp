// What both workspace tools do with a model's arguments: read a string
// member, and refuse a call with invalid input. Private to the component.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tarnwick/core/error.hpp"
#include "tarnwick/core/json.hpp"

namespace tarnwick::tools::workspace::internal {

[[noreturn]] inline void refuse(std::string text) { throw core::Error::invalid_input(std::move(text)); }

// The string member `key` of an object, or null when it is absent or of
// another type (a wrong type counts as missing).
inline const std::string* string_member(const core::Json& arguments, std::string_view key) {
  const auto found = arguments.find(key);
  if (found == arguments.end() || !found->is_string()) return nullptr;
  return &found->get_ref<const std::string&>();
}

// The `action` of a call, whose absence `tool` names: "{tool}: missing `action`".
inline const std::string& action_of(const core::Json& arguments, std::string_view tool) {
  const std::string* action = arguments.is_object() ? string_member(arguments, "action") : nullptr;
  if (action == nullptr) refuse(std::string(tool) + ": missing `action`");
  return *action;
}

}  // namespace tarnwick::tools::workspace::internal
