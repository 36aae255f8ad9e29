// embed_documents_concurrent: a long list of texts embedded in chunks, several
// at a time, by any embedder of the module.
#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "binding/bind.hpp"
#include "embeddings/embeddings.hpp"
#include "embeddings/extract.hpp"
#include "tarnwick/fanout/embed_concurrent.hpp"

namespace tarnwick::py::embeddings {

namespace {

std::vector<core::Embedding> embed_documents_concurrent(Object embedder, std::vector<std::string> texts,
                                                        std::uint64_t chunk_size, std::uint64_t max_concurrency) {
  // The Python object is turned into a shared native embedder before any blocking, so the work
  // below uses no Python object.
  std::shared_ptr<core::Embeddings> native = extract_embeddings(embedder.get());
  // Only the upper limit is tested here. A chunk_size of 0 goes through because it has a meaning:
  // one chunk for the whole list.
  if (max_concurrency > fanout::kMaxEmbedConcurrency) {
    throw PendingError(PyExc_ValueError,
                       fmt::format("max_concurrency must be at most {}", fanout::kMaxEmbedConcurrency));
  }
  // The lambda captures the locals by reference and moves from two of them, so it can run only
  // once and must finish before this function returns.
  return block_on([&] {
    return fanout::embed_documents_concurrent(std::move(native), std::move(texts), chunk_size, max_concurrency);
  });
}

}  // namespace

// With the default values, 2500 texts make chunks of 1024, 1024 and 452, which fit together under
// the limit of four.
constexpr FunctionEntry kEmbedDocumentsConcurrent = function<&embed_documents_concurrent>(
    "embed_documents_concurrent",
    "embed_documents_concurrent(embedder, texts, chunk_size=1024, max_concurrency=4)\n--\n\n"
    "Embeds `texts` in chunks of `chunk_size` (0: one chunk), at most `max_concurrency`\n"
    "chunks at a time, and returns one vector per text in the order of the texts.\n\n"
    "Each chunk is one embed_documents call of `embedder` (one request for the HTTP\n"
    "providers). The first chunk that fails ends the call with its error.",
    "(embedder: Embedder, texts: Sequence[str], chunk_size: int, max_concurrency: int) -> list[list[float]]");

}  // namespace tarnwick::py::embeddings
