// The Chroma query reply reader on arbitrary bytes: no crash, leak or hang;
// it fails only with JsonError; what it accepts is JSON (when UTF-8
// throughout) and it never returns more hits than asked for or than the
// reply's first id list holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnwick/core/json.hpp"
#include "tarnwick/stores/chroma/chroma_store.hpp"
#include "tarnwick/text/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::size_t k = size % 5;
  std::vector<tarnwick::core::Document> hits;
  try {
    hits = tarnwick::stores::chroma::read_chroma_query_reply(body, k);
  } catch (const tarnwick::core::JsonError&) {
    return 0;
  }
  if (hits.size() > k) std::abort();
  if (tarnwick::text::is_valid_utf8(body)) {
    const tarnwick::core::Json tree = tarnwick::core::parse_json(body);  // must not throw
    const tarnwick::core::Json& ids = tree.at("ids");
    const std::size_t listed = ids.empty() ? 0 : ids[0].size();
    if (hits.size() != std::min(listed, k)) std::abort();
    for (std::size_t hit_idx = 0; hit_idx < hits.size(); ++hit_idx) {
      if (!hits[hit_idx].id || *hits[hit_idx].id != ids[0][hit_idx].get<std::string>()) std::abort();
    }
  }
  return 0;
}
