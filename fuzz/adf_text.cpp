// The flattening of Jira descriptions (Atlassian Document Format) into text:
// any JSON value the reader accepts, as a description and as a node.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tarnwick/core/json.hpp"
#include "tarnwick/loaders/services/atlassian.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarnwick::core::Json node;
  try {
    node = tarnwick::core::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const tarnwick::core::JsonError&) {
    return 0;
  }
  std::string out;
  tarnwick::loaders::services::adf_to_text(node, out);
  tarnwick::core::Json fields = tarnwick::core::Json::object();
  fields["description"] = std::move(node);
  (void)tarnwick::loaders::services::jira_description_text(fields);
  return 0;
}
