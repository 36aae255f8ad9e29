#include "retrieval/extract.hpp"

#include <type_traits>

#include "binding/errors.hpp"
#include "cache/cache.hpp"
#include "embeddings/embeddings.hpp"
#include "retrieval/parents.hpp"
#include "tarnwick/providers/bedrock/embeddings.hpp"
#include "tarnwick/providers/cohere/embeddings.hpp"
#include "tarnwick/providers/gemini/embeddings.hpp"
#include "tarnwick/providers/jina/embeddings.hpp"
#include "tarnwick/providers/openai/embeddings.hpp"
#include "tarnwick/providers/voyage/embeddings.hpp"
#include "retrieval/remote_stores.hpp"
#include "retrieval/vector_databases.hpp"
#include "tarnwick/retrieval/parent.hpp"

namespace tarnwick::py::retrieval {
namespace {

template <class T>
std::shared_ptr<core::Embeddings> embedder_if(PyObject* object) {
  if (!is_instance<T>(object)) return nullptr;
  const Shared<T> borrowed = Shared<T>::take(object);
  if constexpr (std::is_same_v<T, cache::CachedEmbeddings>) {
    return borrowed->native;
  } else {
    return borrowed->embedder;
  }
}

}  // namespace

std::shared_ptr<core::Embeddings> embedder_of(PyObject* object) {
  using namespace embeddings;
  for (auto* extract : {&embedder_if<FunctionEmbeddings>, &embedder_if<OpenAIEmbeddings>,
                        &embedder_if<CohereEmbeddings>, &embedder_if<VoyageEmbeddings>,
                        &embedder_if<GeminiEmbeddings>, &embedder_if<BedrockEmbeddings>,
                        &embedder_if<JinaEmbeddings>, &embedder_if<cache::CachedEmbeddings>}) {
    if (std::shared_ptr<core::Embeddings> embedder = extract(object)) return embedder;
  }
  return nullptr;
}

std::shared_ptr<tarnwick::retrieval::VectorStore> vector_store_of(PyObject* object) {
  if (is_instance<MemoryVectorStore>(object)) return Shared<MemoryVectorStore>::take(object)->native;
  if (is_instance<HnswVectorStore>(object)) return Shared<HnswVectorStore>::take(object)->native;
  if (is_instance<QdrantVectorStore>(object)) return Shared<QdrantVectorStore>::take(object)->native;
  if (is_instance<PgVectorStore>(object)) return Shared<PgVectorStore>::take(object)->native;
  if (is_instance<ChromaVectorStore>(object)) return Shared<ChromaVectorStore>::take(object)->native;
  if (is_instance<WeaviateVectorStore>(object)) return Shared<WeaviateVectorStore>::take(object)->native;
  return nullptr;
}

ExtractedRetriever extract_retriever(PyObject* object) {
  for (auto* extract : {&retriever_if<VectorRetriever>, &retriever_if<Bm25Index>, &retriever_if<RerankingRetriever>,
                        &retriever_if<HybridRetriever>, &retriever_if<EnsembleRetriever>,
                        &retriever_if<ParentDocumentRetriever>, &retriever_if<MultiVectorRetriever>,
                        &retriever_if<RaceRetriever>}) {
    if (std::optional<ExtractedRetriever> extracted = extract(object)) return std::move(*extracted);
  }
  throw PendingError(PyExc_TypeError,
                     "retriever must be VectorRetriever, Bm25Index, RerankingRetriever, HybridRetriever, "
                     "EnsembleRetriever, ParentDocumentRetriever, MultiVectorRetriever, or RaceRetriever");
}

std::shared_ptr<core::Reranker> extract_reranker(PyObject* object) {
  if (is_instance<CohereReranker>(object)) return Shared<CohereReranker>::take(object)->native;
  if (is_instance<VoyageReranker>(object)) return Shared<VoyageReranker>::take(object)->native;
  if (is_instance<JinaReranker>(object)) return Shared<JinaReranker>::take(object)->native;
  if (is_instance<EnsembleReranker>(object)) return Shared<EnsembleReranker>::take(object)->native;
  throw PendingError(PyExc_TypeError,
                     "reranker must be CohereReranker, VoyageReranker, JinaReranker, or EnsembleReranker");
}

namespace {

template <class T>
std::optional<ExtractedCompressor> compressor_if(PyObject* object) {
  if (!is_instance<T>(object)) return std::nullopt;
  const Shared<T> borrowed = Shared<T>::take(object);
  return ExtractedCompressor{borrowed->native, PyRef::borrow(object)};
}

}  // namespace

ExtractedCompressor extract_compressor(PyObject* object) {
  for (auto* extract : {&compressor_if<LlmExtractCompressor>, &compressor_if<EmbeddingsFilterCompressor>,
                        &compressor_if<PipelineCompressor>}) {
    if (std::optional<ExtractedCompressor> extracted = extract(object)) return std::move(*extracted);
  }
  throw PendingError(PyExc_TypeError,
                     "compressor must be LlmExtractCompressor, EmbeddingsFilterCompressor, or PipelineCompressor");
}

}  // namespace tarnwick::py::retrieval
