// The retriever classes of `tarnwick.retrieval` that answer with whole
// parent documents (ParentDocumentRetriever, MultiVectorRetriever, over a
// MemoryDocStore) and the time-weighted retriever. Each holds one shared
// pointer to its native object; the stores, document store and embedder are
// shared with the Python objects they were built over.
//
// REQUIRES: the interpreter lock for everything here, as for every bound class.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "binding/object.hpp"
#include "retrieval/retrieval.hpp"

namespace tarnwick::retrieval {
class MemoryDocStore;
class MultiVectorRetriever;
class ParentDocumentRetriever;
class TimeWeightedRetriever;
}  // namespace tarnwick::retrieval

namespace tarnwick::py::retrieval {

struct MemoryDocStore {
  std::shared_ptr<tarnwick::retrieval::MemoryDocStore> native;

  static const ClassDef& definition();
  static MemoryDocStore create();
  std::size_t len() const;
  std::string repr() const;
};

struct ParentDocumentRetriever : RetrieverFrame {
  std::shared_ptr<tarnwick::retrieval::ParentDocumentRetriever> parents;

  static const ClassDef& definition();
  std::vector<std::string> index_documents(const List& docs) const;
};

struct MultiVectorRetriever : RetrieverFrame {
  std::shared_ptr<tarnwick::retrieval::MultiVectorRetriever> parents;

  static const ClassDef& definition();
  std::vector<std::string> index(const List& items) const;
  std::string repr() const;
};

struct TimeWeightedRetriever {
  std::shared_ptr<tarnwick::retrieval::TimeWeightedRetriever> native;
  SourceObjects sources;

  static const ClassDef& definition();
  int traverse(visitproc visit, void* arg) const { return sources.traverse(visit, arg); }
  void clear() { sources.clear(); }
  Object retrieve(std::string_view query, std::uint64_t k) const;
  std::vector<std::string> add_documents(const List& docs, const List& embeddings) const;
  Object access_log() const;
};

}  // namespace tarnwick::py::retrieval
