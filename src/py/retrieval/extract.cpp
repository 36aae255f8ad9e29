/*
 * Resolves Python objects to shares of the native components behind them, by asking through
 * yielded_in whether the object fills a given role. The functions ending in _of and _in report a
 * mismatch as null or an empty optional, so a caller can try something else or word its own error.
 * Those starting with extract_ raise TypeError instead.
 */
#include "retrieval/extract.hpp"

#include <optional>
#include <utility>

#include "binding/errors.hpp"
#include "cache/cache.hpp"
#include "embeddings/embeddings.hpp"
#include "embeddings/extract.hpp"

namespace tarnwick::py::retrieval {
// The plain embedder role is tried first, then the cache class. A null result means neither
// matched; no Python error is raised for that, so callers have to test it.
std::shared_ptr<core::Embeddings> embedder_of(PyObject* object) {
  if (std::optional<std::shared_ptr<core::Embeddings>> embedder = yielded_in(embeddings::kPlainEmbedderRole, object)) {
    return std::move(*embedder);
  }
  // A cache over a plain embedder indexes as well as the embedder itself.
  if (is_instance<cache::CachedEmbeddings>(object)) return Shared<cache::CachedEmbeddings>::take(object)->native;
  return nullptr;
}

// An object outside the role gives a null pointer.
std::shared_ptr<tarnwick::retrieval::VectorStore> vector_store_of(PyObject* object) {
  return yielded_in(kVectorStoreRole, object).value_or(nullptr);
}

// The role is a parameter so that callers can accept a narrower set of retrievers, as
// evaluated_retriever does.
std::optional<ExtractedRetriever> retriever_in(const Role<std::shared_ptr<tarnwick::retrieval::Retriever>>& role,
                                               PyObject* object) {
  std::optional<std::shared_ptr<tarnwick::retrieval::Retriever>> retriever = yielded_in(role, object);
  if (!retriever) return std::nullopt;
  // The Python object is held next to its native share, so it lives as long as the result does.
  return ExtractedRetriever{std::move(*retriever), PyRef::borrow(object)};
}

ExtractedRetriever extract_retriever(PyObject* object) {
  if (std::optional<ExtractedRetriever> extracted = retriever_in(kRetrieverRole, object)) return std::move(*extracted);
  throw PendingError(PyExc_TypeError,
                     "retriever must be VectorRetriever, Bm25Index, RerankingRetriever, HybridRetriever, "
                     "EnsembleRetriever, ParentDocumentRetriever, MultiVectorRetriever, or RaceRetriever");
}

// Returns the native share alone, with no hold on the Python object, unlike the retriever and
// compressor forms.
std::shared_ptr<core::Reranker> extract_reranker(PyObject* object) {
  if (std::optional<std::shared_ptr<core::Reranker>> reranker = yielded_in(kRerankerRole, object)) {
    return std::move(*reranker);
  }
  throw PendingError(PyExc_TypeError,
                     "reranker must be CohereReranker, VoyageReranker, JinaReranker, or EnsembleReranker");
}

ExtractedCompressor extract_compressor(PyObject* object) {
  if (std::optional<std::shared_ptr<tarnwick::retrieval::Compressor>> compressor =
          yielded_in(kCompressorRole, object)) {
    return ExtractedCompressor{std::move(*compressor), PyRef::borrow(object)};
  }
  // The class names are fixed text, not derived from the role, so a new compressor class has to be
  // added by hand.
  throw PendingError(PyExc_TypeError,
                     "compressor must be LlmExtractCompressor, EmbeddingsFilterCompressor, or PipelineCompressor");
}

}  // namespace tarnwick::py::retrieval
