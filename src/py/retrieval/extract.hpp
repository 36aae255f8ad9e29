// How bindings take stores and retrievers from Python: each call shares the
// native object behind a module object (one more owner, never a copy) and
// hands on the object itself, which a holder keeps as a source
// (hidden_references.hpp). A class is taken as a store, retriever, reranker
// or compressor when its table declares that role (retrieval.hpp,
// compressors.hpp); a consumer that takes only some of the retrievers takes
// the role of that subset, and each consumer raises its own refusal.
//
//   if (auto store = retrieval::vector_store_of(object.get())) ...
//   ExtractedRetriever child = retrieval::extract_retriever(item);   // TypeError on anything else
//
// REQUIRES: the interpreter lock.
#pragma once

#include <Python.h>

#include <memory>
#include <optional>

#include "binding/role.hpp"
#include "hidden_references.hpp"
#include "retrieval/compressors.hpp"
#include "retrieval/retrieval.hpp"
#include "tarnwick/retrieval/bm25.hpp"
#include "tarnwick/retrieval/compressor.hpp"

namespace tarnwick::core {
class Embeddings;
}  // namespace tarnwick::core

namespace tarnwick::py::retrieval {

struct ExtractedRetriever {
  std::shared_ptr<tarnwick::retrieval::Retriever> retriever;
  PyRef source;
};

// The retriever behind `object` when its class plays `role` (kRetrieverRole
// or one of the subsets beside it, retrieval.hpp); nullopt otherwise.
std::optional<ExtractedRetriever> retriever_in(const Role<std::shared_ptr<tarnwick::retrieval::Retriever>>& role,
                                               PyObject* object);

// The store classes a retriever takes (kVectorStoreRole): MemoryVectorStore,
// HnswVectorStore, QdrantVectorStore, PgVectorStore, ChromaVectorStore,
// WeaviateVectorStore. nullptr for any other object.
std::shared_ptr<tarnwick::retrieval::VectorStore> vector_store_of(PyObject* object);

// The embedder classes the retrieval classes take, in their order:
// FunctionEmbeddings, OpenAIEmbeddings, CohereEmbeddings, VoyageEmbeddings,
// GeminiEmbeddings, BedrockEmbeddings, JinaEmbeddings, CachedEmbeddings.
// nullptr for any other object; each consumer raises its own refusal.
std::shared_ptr<core::Embeddings> embedder_of(PyObject* object);

// The general retriever extractor (kRetrieverRole): VectorRetriever,
// Bm25Index, RerankingRetriever, HybridRetriever, EnsembleRetriever,
// ParentDocumentRetriever, MultiVectorRetriever, RaceRetriever. Anything else throws TypeError "retriever must be
// VectorRetriever, Bm25Index, RerankingRetriever, HybridRetriever,
// EnsembleRetriever, ParentDocumentRetriever, MultiVectorRetriever, or
// RaceRetriever" (a PendingError, without argument prefix).
ExtractedRetriever extract_retriever(PyObject* object);

// The reranker behind `object` (kRerankerRole): CohereReranker,
// VoyageReranker, JinaReranker or EnsembleReranker (the list of the reranking
// retriever and of rerank_concurrent); a new share of its native. Anything
// else throws TypeError "reranker must be CohereReranker, VoyageReranker,
// JinaReranker, or EnsembleReranker" (a PendingError, without argument
// prefix).
std::shared_ptr<core::Reranker> extract_reranker(PyObject* object);

struct ExtractedCompressor {
  std::shared_ptr<tarnwick::retrieval::Compressor> compressor;
  PyRef source;
};

// The compressor behind `object` (kCompressorRole): LlmExtractCompressor,
// EmbeddingsFilterCompressor or PipelineCompressor; a new share of the same
// native, never a copy. Anything else (an object with a compress method of
// its own included) throws TypeError "compressor must be
// LlmExtractCompressor, EmbeddingsFilterCompressor, or PipelineCompressor"
// (a PendingError, without argument prefix).
ExtractedCompressor extract_compressor(PyObject* object);

}  // namespace tarnwick::py::retrieval
