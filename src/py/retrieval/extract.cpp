#include "retrieval/extract.hpp"

#include "binding/errors.hpp"
#include "retrieval/remote_stores.hpp"

namespace tarnwick::py::retrieval {

std::shared_ptr<tarnwick::retrieval::VectorStore> vector_store_of(PyObject* object) {
  if (is_instance<MemoryVectorStore>(object)) return Shared<MemoryVectorStore>::take(object)->native;
  if (is_instance<HnswVectorStore>(object)) return Shared<HnswVectorStore>::take(object)->native;
  if (is_instance<PgVectorStore>(object)) return Shared<PgVectorStore>::take(object)->native;
  if (is_instance<ChromaVectorStore>(object)) return Shared<ChromaVectorStore>::take(object)->native;
  return nullptr;
}

ExtractedRetriever extract_retriever(PyObject* object) {
  for (auto* extract : {&retriever_if<VectorRetriever>, &retriever_if<Bm25Index>, &retriever_if<RerankingRetriever>,
                        &retriever_if<HybridRetriever>, &retriever_if<EnsembleRetriever>,
                        &retriever_if<RaceRetriever>}) {
    if (std::optional<ExtractedRetriever> extracted = extract(object)) return std::move(*extracted);
  }
  throw PendingError(PyExc_TypeError,
                     "retriever must be VectorRetriever, Bm25Index, RerankingRetriever, HybridRetriever, "
                     "EnsembleRetriever, ParentDocumentRetriever, MultiVectorRetriever, or RaceRetriever");
}

}  // namespace tarnwick::py::retrieval
