// Lenient member lookups in the JSON replies of web services: a member of
// the wrong type reads as absent. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include "tarnwick/core/json.hpp"

namespace tarnwick::service {

// The member `key` of `object`, or null when `object` is not an object or
// has no such member.
const core::Json* json_member(const core::Json& object, std::string_view key);
// The member `key` when it is a string; null otherwise.
const std::string* json_string(const core::Json& object, std::string_view key);
// The member `key` when it is an object; null otherwise.
const core::Json* json_object(const core::Json& object, std::string_view key);
// The member `key` when it is an array; null otherwise.
const core::Json* json_array(const core::Json& object, std::string_view key);

}  // namespace tarnwick::service
