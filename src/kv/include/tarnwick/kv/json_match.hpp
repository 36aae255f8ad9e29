// The structured filters of a store search: JSON pointers and the JSON
// equality under which a matched value must equal the expected one. Pure
// functions; any thread.
#pragma once

#include <string_view>

#include "tarnwick/core/json.hpp"

namespace tarnwick::kv {

// The value `path` addresses inside `value`, or null when the path does not
// resolve. "" and "/" address the whole value; one leading "/" is optional
// (a/b is /a/b); the rest splits at every "/", empty segments included; in
// each segment "~1" becomes "/" and then "~0" becomes "~". An array index is
// decimal digits with an optional leading "+" (leading zeros allowed; no "-",
// no spaces, no 64-bit overflow) below the array's length. The result points
// into `value`.
const core::Json* resolve_json_pointer(const core::Json& value, std::string_view path);

// JSON equality: integers equal integers of the same value and floats floats
// of the same value, but 1 never equals 1.0; strings byte for byte; arrays
// element by element in order; objects by their members, whatever the order.
bool json_equal(const core::Json& left, const core::Json& right);

}  // namespace tarnwick::kv
