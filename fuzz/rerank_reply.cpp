// The rerank reply reader on arbitrary bytes: no crash, leak or hang; a body
// it accepts is JSON whose hit list holds exactly the hits it read, in order
// (as the pull reader does not check the UTF-8 of what it skips, the tree is
// built only from bodies that are UTF-8 throughout);
// and mapping the hits back to a few candidates either fails cleanly or
// names each candidate at most once.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnwick/core/error.hpp"
#include "tarnwick/core/json.hpp"
#include "tarnwick/text/utf8.hpp"
#include "tarnwick/rerankers/rerank_reply.hpp"

using tarnwick::core::Json;
using tarnwick::core::JsonError;
using tarnwick::rerankers::RerankHit;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  for (const std::string_view key : {std::string_view("results"), std::string_view("data")}) {
    std::vector<RerankHit> hits;
    try {
      hits = tarnwick::rerankers::read_rerank_hits(body, key);
    } catch (const JsonError&) {
      continue;
    }
    if (tarnwick::text::is_valid_utf8(body)) {
      const Json tree = tarnwick::core::parse_json(body);  // must not throw
      const Json& listed = tree.at(key);
      if (listed.size() != hits.size()) std::abort();
      for (std::size_t hit_idx = 0; hit_idx < hits.size(); ++hit_idx) {
        const Json& hit = listed[hit_idx];
        if (hit.at("index").get<std::uint64_t>() != hits[hit_idx].index) std::abort();
        const float score = static_cast<float>(hit.at("relevance_score").get<double>());
        if (score != hits[hit_idx].relevance_score) std::abort();
      }
    }
    std::vector<tarnwick::core::Document> docs(4);
    try {
      const std::vector<tarnwick::core::Document> ranked = tarnwick::rerankers::ranked_documents(docs, hits, "fuzz");
      if (ranked.size() != hits.size()) std::abort();
      std::set<std::size_t> named;
      for (const RerankHit& hit : hits) {
        if (hit.index >= docs.size() || !named.insert(hit.index).second) std::abort();
      }
    } catch (const tarnwick::core::Error&) {
    }
  }
  return 0;
}
