#include "tarnwick/service/json_members.hpp"

#include <nlohmann/json.hpp>

namespace tarnwick::service {

const core::Json* json_member(const core::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

const std::string* json_string(const core::Json& object, std::string_view key) {
  const core::Json* value = json_member(object, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

const core::Json* json_object(const core::Json& object, std::string_view key) {
  const core::Json* value = json_member(object, key);
  return value != nullptr && value->is_object() ? value : nullptr;
}

const core::Json* json_array(const core::Json& object, std::string_view key) {
  const core::Json* value = json_member(object, key);
  return value != nullptr && value->is_array() ? value : nullptr;
}

}  // namespace tarnwick::service
