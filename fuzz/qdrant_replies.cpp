// The Qdrant store's reply readers on arbitrary bytes (search, count,
// upsert and collection replies): no crash, leak or hang; they fail only
// with JsonError, and every hit they return has an id and a score.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "tarnwick/core/json.hpp"
#include "tarnwick/stores/qdrant/qdrant_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnwick;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  try {
    for (const core::Document& hit : stores::qdrant::read_qdrant_search_reply(body)) {
      if (!hit.id || !hit.score) std::abort();
    }
  } catch (const core::JsonError&) {
  }
  try {
    stores::qdrant::read_qdrant_count_reply(body);
  } catch (const core::JsonError&) {
  }
  try {
    stores::qdrant::read_qdrant_upsert_reply(body);
  } catch (const core::JsonError&) {
  }
  try {
    stores::qdrant::read_qdrant_vector_params(body, std::nullopt);
    stores::qdrant::read_qdrant_vector_params(body, std::string("text"));
  } catch (const core::JsonError&) {
  }
  return 0;
}
