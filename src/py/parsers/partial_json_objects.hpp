// parse_partial_json's value as Python objects: read in one pass straight
// into them when the text is a well-formed document, whole or cut off, else
// through the repair, the JSON tree and its conversion. Both ways give the
// same objects.
// REQUIRES: the interpreter lock.
#pragma once

#include <string_view>

#include "binding/object.hpp"

namespace tarnwick::py::parsers {

// The value, or None when there is none.
Object partial_json_value(std::string_view text);

}  // namespace tarnwick::py::parsers
