// How a request changes when the client follows a redirect.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tarnwick/http/client.hpp"

namespace tarnwick::http::detail {

// True when both absolute URLs have the same scheme, host and port (default
// ports filled in, host compared without case).
bool is_same_origin(std::string_view first_url, std::string_view second_url);

// Rewrites `request` for the hop to `location` after a reply of `status`:
// 303, and 301 or 302 after a POST, continue as a GET without body; 307 and
// 308 repeat the method and body. Credential headers are dropped when the new
// URL has another origin. Returns the problem when the hop must not be made.
std::optional<std::string> next_hop(Request& request, int status, std::string_view location);

}  // namespace tarnwick::http::detail
