// What the web and media tools share: their HTTP client's construction, the
// reading of their argument records (an object by name, or an array in field order
// whose trailing optional fields may be left out), and reply bodies as text.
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

// One pointer per field of `fields` (null when absent), read from an object
// or an array. The first `required` fields must be present. Throws
// core::JsonError in the record wording.
std::vector<const core::Json*> read_fields(const core::Json& arguments, std::string_view record,
                                           std::span<const std::string_view> fields, std::size_t required);

// A present field's value, or JsonError "invalid type: ..., expected ...".
std::string string_field(const core::Json& value);
// Null counts as absent.
std::optional<std::string> optional_string_field(const core::Json* value);
std::optional<std::uint64_t> optional_u64_field(const core::Json* value);

// A reply body as UTF-8 text, by the charset its Content-Type names (or,
// with `reads_meta`, the page's meta element), undecodable bytes replaced.
std::string reply_text(const http::Reply& reply, bool reads_meta);

}  // namespace tarnwick::tools::web
