// The Weaviate store's reply readers on arbitrary bytes (batch, search and
// count replies): no crash, leak or hang; they fail only with JsonError or
// the store's own core::Error texts, and a batch reply they accept holds
// exactly one entry per object.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tarnwick/core/error.hpp"
#include "tarnwick/core/json.hpp"
#include "tarnwick/stores/weaviate/weaviate_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnwick;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::size_t objects = size % 4;
  try {
    stores::weaviate::check_weaviate_batch_reply(body, objects);
    const core::Json reply = core::parse_json(body);  // accepted: must be a list of that length
    if (!reply.is_array() || reply.size() != objects) std::abort();
  } catch (const core::JsonError&) {
  } catch (const core::Error&) {
  }
  try {
    stores::weaviate::read_weaviate_search_reply(body, "Article");
  } catch (const core::JsonError&) {
  } catch (const core::Error&) {
  }
  try {
    stores::weaviate::read_weaviate_count_reply(body, "Article");
  } catch (const core::JsonError&) {
  }
  try {
    stores::weaviate::read_weaviate_property_types(body);
  } catch (const core::JsonError&) {
  }
  return 0;
}
