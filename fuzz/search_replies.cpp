// The search services' reply readers on arbitrary JSON: no crash, leak or
// hang, never more hits than asked for, and every hit member a string.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include <nlohmann/json.hpp>

#include "tarnwick/core/error.hpp"
#include "tarnwick/core/json.hpp"
#include "tarnwick/tools/search/search_tools.hpp"

using tarnwick::core::Json;
namespace search = tarnwick::tools::search;

namespace {

void check_hits(const Json& result, std::size_t count) {
  const Json& hits = result.at("results");
  if (hits.size() > count) std::abort();
  for (const Json& hit : hits) {
    if (!hit.at("title").is_string() || !hit.at("url").is_string() || !hit.at("snippet").is_string()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the count, as a model's max_results would.
  const std::size_t count = 1 + data[0] % 20;
  Json reply;
  try {
    reply = tarnwick::core::parse_json_bytes(std::span<const std::uint8_t>(data + 1, size - 1));
  } catch (const tarnwick::core::JsonError&) {
    return 0;
  }
  check_hits(search::brave_hits(reply, count), count);
  check_hits(search::tavily_hits(reply, count), count);
  check_hits(search::duckduckgo_hits(reply, count), count);
  const Json extracted = search::tavily_extract_result(reply);
  for (const Json& entry : extracted.at("results")) {
    if (!entry.at("content").is_string() || !entry.at("url").is_string()) std::abort();
  }
  for (const Json& entry : extracted.at("failed_results")) {
    if (!entry.at("error").is_string() || !entry.at("url").is_string()) std::abort();
  }
  return 0;
}
