// What the web and media tools share: their HTTP client's construction and
// reply bodies as text. Their arguments are core records (core/record.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/core/json.hpp"
#include "tarnwick/service/client.hpp"

namespace tarnwick::tools::web {

// The tool's client; a failure to build it is core::Error other "{tool} build: {detail}".
service::Client build_client(service::ClientOptions options, std::string_view tool);

// A reply body as UTF-8 text, by the charset its Content-Type names (or,
// with `reads_meta`, the page's meta element), undecodable bytes replaced.
std::string reply_text(const http::Reply& reply, bool reads_meta);

}  // namespace tarnwick::tools::web
