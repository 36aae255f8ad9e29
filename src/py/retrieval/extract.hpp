// How bindings take stores and retrievers from Python: each call shares the
// native object behind a module object (one more owner, never a copy) and
// hands on the object itself, which a holder keeps as a source
// (hidden_references.hpp). Each consumer has its own list of classes and its
// own refusal; these try one class at a time or a fixed list.
//
//   if (auto store = retrieval::vector_store_of(object.get())) ...
//   ExtractedRetriever child = retrieval::extract_retriever(item);   // TypeError on anything else
//
// REQUIRES: the interpreter lock.
#pragma once

#include <Python.h>

#include <memory>
#include <optional>

#include "binding/instance.hpp"
#include "hidden_references.hpp"
#include "retrieval/retrieval.hpp"
#include "tarnwick/retrieval/bm25.hpp"

namespace tarnwick::core {
class Embeddings;
}  // namespace tarnwick::core

namespace tarnwick::py::retrieval {

struct ExtractedRetriever {
  std::shared_ptr<tarnwick::retrieval::Retriever> retriever;
  PyRef source;
};

// The retriever behind `object` when it is a T; nullopt otherwise.
template <class T>
std::optional<ExtractedRetriever> retriever_if(PyObject* object) {
  if (!is_instance<T>(object)) return std::nullopt;
  const Shared<T> borrowed = Shared<T>::take(object);
  return ExtractedRetriever{borrowed->native, PyRef::borrow(object)};
}

// The store classes a retriever takes, in their order: MemoryVectorStore,
// HnswVectorStore (the remote stores join as they are built). nullptr for
// any other object.
std::shared_ptr<tarnwick::retrieval::VectorStore> vector_store_of(PyObject* object);

// The embedder classes the dense, parent-document and time-weighted
// retrievers take, in their order: FunctionEmbeddings, OpenAIEmbeddings,
// CohereEmbeddings, VoyageEmbeddings, GeminiEmbeddings, BedrockEmbeddings,
// JinaEmbeddings, CachedEmbeddings (no decorator). nullptr for any other
// object; each caller raises its own refusal.
std::shared_ptr<core::Embeddings> provider_embedder_of(PyObject* object);

// The general retriever extractor: VectorRetriever, Bm25Index,
// RerankingRetriever, HybridRetriever, EnsembleRetriever,
// ParentDocumentRetriever, MultiVectorRetriever, RaceRetriever (those built
// so far), in that order. Anything else throws TypeError "retriever must be
// VectorRetriever, Bm25Index, RerankingRetriever, HybridRetriever,
// EnsembleRetriever, ParentDocumentRetriever, MultiVectorRetriever, or
// RaceRetriever" (a PendingError, without argument prefix).
ExtractedRetriever extract_retriever(PyObject* object);

}  // namespace tarnwick::py::retrieval
