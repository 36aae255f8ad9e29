// The BM25 tokeniser and index on arbitrary bytes (documents and queries
// come from users and loaders): no crash or hang; every token is non-empty
// and holds no space; indexing the text and searching for one of its own
// tokens gives at most that document, with a finite positive score.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/retrieval/bm25.hpp"

using tarnwick::retrieval::Bm25Index;
using tarnwick::retrieval::bm25_tokenize;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> tokens = bm25_tokenize(text);
  for (const std::string& token : tokens) {
    if (token.empty() || token.find(' ') != std::string::npos) std::abort();
  }
  if (tokens.empty()) return 0;
  Bm25Index index;
  tarnwick::core::Document document;
  document.content = std::string(text);
  index.add({document});
  const std::vector<tarnwick::core::Document> hits = index.search(tokens.front(), 3);
  if (hits.size() > 1) std::abort();
  for (const auto& hit : hits) {
    if (!hit.score || !std::isfinite(*hit.score) || *hit.score <= 0) std::abort();
  }
  return 0;
}
