// GraphQL input literals of the where values the Weaviate store builds.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tarnwick/core/error.hpp"
#include "tarnwick/stores/weaviate/weaviate_store.hpp"

namespace tarnwick::stores::weaviate {
namespace {

// /[_A-Za-z][_0-9A-Za-z]*/: only such a name may stand unquoted.
bool is_graphql_name(std::string_view text) {
  if (text.empty()) return false;
  for (std::size_t index = 0; index < text.size(); ++index) {
    const char c = text[index];
    const bool is_letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    if (!is_letter && !(index > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

void write_name(std::string& out, std::string_view name) {
  if (!is_graphql_name(name)) {
    throw core::Error::invalid_input(
        fmt::format("graphql literal: {} is not a name", core::to_json_text(core::Json(name))));
  }
  out += name;
}

}  // namespace

bool is_property_name(std::string_view name) { return is_graphql_name(name); }

bool is_class_name(std::string_view name) { return !name.empty() && name[0] >= 'A' && name[0] <= 'Z' && is_graphql_name(name); }

void write_graphql_literal(std::string& out, const core::Json& value) {
  if (value.is_object()) {
    out.push_back('{');
    bool is_first = true;
    for (const auto& [name, member] : value.items()) {
      if (!is_first) out.push_back(',');
      is_first = false;
      write_name(out, name);
      out.push_back(':');
      if (name == "operator" && member.is_string()) {
        write_name(out, member.get_ref<const std::string&>());
      } else {
        write_graphql_literal(out, member);
      }
    }
    out.push_back('}');
  } else if (value.is_array()) {
    out.push_back('[');
    for (std::size_t index = 0; index < value.size(); ++index) {
      if (index > 0) out.push_back(',');
      write_graphql_literal(out, value[index]);
    }
    out.push_back(']');
  } else {
    // Scalars read alike in both languages; a JSON string's escapes are
    // GraphQL's, so its text cannot end the literal early.
    core::write_json(out, value);
  }
}

}  // namespace tarnwick::stores::weaviate
