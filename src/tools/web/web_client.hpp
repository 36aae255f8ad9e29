// The HTTP client of the web tools, built with their wording. Private to the
// component.
#pragma once

#include <string_view>

#include "tarnwick/service/client.hpp"

namespace tarnwick::tools::web {

// The tool's client; a failure to build it is core::Error other "{tool} build: {detail}".
service::Client build_client(service::ClientOptions options, std::string_view tool);

}  // namespace tarnwick::tools::web
