// What the loaders of GraphQL services read from a reply's `errors` array.
#pragma once

#include <string_view>
#include <vector>

#include "tarnwick/core/json.hpp"

namespace tarnwick::loaders::services {

// The `message` texts of the elements that are objects with a string
// message, in order; every other element is passed over. The texts are views
// into `errors`, valid as long as it is.
std::vector<std::string_view> graphql_error_messages(const core::Json& errors);

}  // namespace tarnwick::loaders::services
