// The phrasings read from a model's reply (hostile text of any shape): no
// crash or hang; every phrasing is non-empty, trimmed, free of line feeds,
// a piece of the reply, and unlike every other phrasing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/retrieval/multi_query.hpp"
#include "tarnwick/text/text_rules.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> phrasings = tarnwick::retrieval::parse_query_variants(reply);
  std::set<std::string> distinct;
  for (const std::string& phrasing : phrasings) {
    if (phrasing.empty() || tarnwick::text::trim(phrasing) != phrasing) std::abort();
    if (phrasing.find('\n') != std::string::npos || reply.find(phrasing) == std::string_view::npos) std::abort();
    if (!distinct.insert(phrasing).second) std::abort();
  }
  return 0;
}
