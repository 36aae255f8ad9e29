/*
 * Collects the message texts from a GraphQL errors value, giving an empty list for a non-array.
 */
#include "tarnwick/loaders/services/graphql.hpp"

#include <nlohmann/json.hpp>

namespace tarnwick::loaders::services {

std::vector<std::string_view> graphql_error_messages(const core::Json& errors) {
  std::vector<std::string_view> messages;
  if (!errors.is_array()) return messages;
  for (const core::Json& error : errors) {
    if (!error.is_object()) continue;
    const auto message = error.find("message");
    // get_ref yields a reference; a copied string would die here and leave the view dangling.
    if (message != error.end() && message->is_string()) messages.push_back(message->get_ref<const std::string&>());
  }
  return messages;
}

}  // namespace tarnwick::loaders::services
