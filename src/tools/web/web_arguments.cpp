#include "tarnwick/tools/web/web_arguments.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tarnwick/core/error.hpp"
#include "tarnwick/html/charset.hpp"

namespace tarnwick::tools::web {

using core::Json;

service::Client build_client(service::ClientOptions options, std::string_view tool) {
  options.wording.raise = service::raise_other;
  options.wording.build_lead = fmt::format("{} build: ", tool);
  return service::Client(std::move(options));
}

std::vector<const Json*> read_fields(const Json& arguments, std::string_view record,
                                     std::span<const std::string_view> fields, std::size_t required) {
  std::vector<const Json*> values(fields.size(), nullptr);
  if (arguments.is_object()) {
    for (std::size_t index = 0; index < fields.size(); ++index) {
      const auto found = arguments.find(std::string(fields[index]));
      if (found != arguments.end()) values[index] = &*found;
      if (values[index] == nullptr && index < required) throw core::missing_field(fields[index]);
    }
    return values;
  }
  if (!arguments.is_array()) throw core::invalid_type(core::describe_json(arguments), fmt::format("struct {}", record));
  if (arguments.size() > fields.size()) throw core::invalid_length(arguments.size(), "fewer elements in array");
  if (arguments.size() < required) {
    throw core::invalid_length(arguments.size(), fmt::format("struct {} with {} elements", record, fields.size()));
  }
  for (std::size_t index = 0; index < arguments.size(); ++index) values[index] = &arguments[index];
  return values;
}

std::string string_field(const Json& value) {
  if (!value.is_string()) throw core::invalid_type(core::describe_json(value), "a string");
  return value.get<std::string>();
}

std::optional<std::string> optional_string_field(const Json* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  return string_field(*value);
}

std::optional<std::uint64_t> optional_u64_field(const Json* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) throw core::invalid_value(core::describe_json(*value), "u64");
  throw core::invalid_type(core::describe_json(*value), "u64");
}

std::string reply_text(const http::Reply& reply, bool reads_meta) {
  const std::optional<std::string_view> content_type = http::find_header(reply.headers, "content-type");
  std::optional<std::string> charset;
  if (content_type) charset = html::charset_from_content_type(*content_type);
  if (!charset && reads_meta) charset = html::charset_from_meta(reply.body);
  return html::decode_to_utf8(reply.body, charset);
}

}  // namespace tarnwick::tools::web
