// The embedding row reader on arbitrary JSON: no crash, leak or hang, and a
// reply it accepts gives one row per element of "data", each row placed at
// the element's index when the elements carry one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnwick/core/error.hpp"
#include "tarnwick/core/json.hpp"
#include "tarnwick/providers/common/list_embeddings.hpp"

using tarnwick::core::Json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Json reply;
  try {
    reply = tarnwick::core::parse_json_bytes(std::span<const std::uint8_t>(data, size));
  } catch (const tarnwick::core::JsonError&) {
    return 0;
  }
  std::vector<tarnwick::core::Embedding> rows;
  try {
    rows = tarnwick::providers::common::read_embedding_rows(reply, "fuzz");
  } catch (const tarnwick::core::Error&) {
    return 0;
  }
  const Json& listed = reply.at("data");
  if (listed.size() != rows.size()) std::abort();
  for (const Json& item : listed) {
    const auto index = item.find("index");
    if (index == item.end()) continue;
    std::size_t numbers = 0;
    for (const Json& value : item.at("embedding")) numbers += value.is_number() ? 1 : 0;
    if (rows.at(index->get<std::size_t>()).size() != numbers) std::abort();
  }
  return 0;
}
