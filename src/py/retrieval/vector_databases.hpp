// The store classes over vector database servers spoken to over HTTP with
// a create operation of their own: QdrantVectorStore and
// WeaviateVectorStore. Both follow the store conventions (StoreFrame)
// without `len`.
//
// REQUIRES: the interpreter lock, as for every bound class.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "retrieval/retrieval.hpp"

namespace tarnwick::stores::qdrant {
class QdrantVectorStore;
}  // namespace tarnwick::stores::qdrant
namespace tarnwick::stores::weaviate {
class WeaviateVectorStore;
}  // namespace tarnwick::stores::weaviate

namespace tarnwick::py::retrieval {

struct QdrantVectorStore : StoreFrame {
  std::shared_ptr<stores::qdrant::QdrantVectorStore> client;

  static const ClassDef& definition();
  // ValueError "timeout_s must be at least 1" (the HTTP client reads 0 as
  // no bound), and for a collection that is not one path segment.
  static QdrantVectorStore create(std::string url, std::string collection, std::optional<std::string> api_key,
                                  std::optional<std::string> vector_name, std::uint64_t timeout_s);
  void ensure_collection(std::uint64_t dim, std::string distance) const;
};

struct WeaviateVectorStore : StoreFrame {
  std::shared_ptr<stores::weaviate::WeaviateVectorStore> client;

  static const ClassDef& definition();
  // ValueError "timeout_s must be at least 1", and for a class name that
  // could not stand unquoted in a GraphQL query.
  static WeaviateVectorStore create(std::string url, std::string class_name, std::optional<std::string> api_key,
                                    std::uint64_t timeout_s);
  void ensure_class() const;
};

}  // namespace tarnwick::py::retrieval
