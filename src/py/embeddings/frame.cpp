// What every class of the module shares: the blocking calls and the extractor.
#include <optional>
#include <utility>

#include "binding/errors.hpp"
#include "embeddings/embeddings.hpp"
#include "embeddings/extract.hpp"

namespace tarnwick::py::embeddings {

core::Embedding embed_query_blocking(std::shared_ptr<core::Embeddings> embedder, std::string_view text) {
  return block_on([&] { return embedder->embed_query(text); });
}

std::vector<core::Embedding> embed_documents_blocking(std::shared_ptr<core::Embeddings> embedder,
                                                      std::vector<std::string> texts) {
  return block_on([&] { return embedder->embed_documents(texts); });
}

ExtractedEmbeddings extract_embeddings_with_source(PyObject* object) {
  if (std::optional<std::shared_ptr<core::Embeddings>> embedder = yielded_in(kEmbedderRole, object)) {
    return ExtractedEmbeddings{std::move(*embedder), PyRef::borrow(object)};
  }
  // The refusal names ten of the classes: race and timeout objects are
  // accepted all the same.
  throw PendingError(PyExc_TypeError,
                     "expected a tarnwick embeddings class (OpenAIEmbeddings / CohereEmbeddings / VoyageEmbeddings / "
                     "GeminiEmbeddings / BedrockEmbeddings / JinaEmbeddings / FunctionEmbeddings / "
                     "FallbackEmbeddings / RetryingEmbeddings / RateLimitedEmbeddings)");
}

std::shared_ptr<core::Embeddings> extract_embeddings(PyObject* object) {
  return extract_embeddings_with_source(object).embedder;
}

}  // namespace tarnwick::py::embeddings
