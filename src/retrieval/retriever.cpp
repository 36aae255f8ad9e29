/*
 * Gives retrievers one public entry that runs the subclass's do_retrieve through contract_call,
 * and implements the plain case, which embeds the query and searches a vector store with the
 * result.
 */
#include "tarnwick/retrieval/retriever.hpp"

#include <utility>

#include "tarnwick/core/contract_call.hpp"
#include "tarnwick/core/embeddings.hpp"

namespace tarnwick::retrieval {

std::vector<core::Document> Retriever::retrieve(std::string_view query, std::size_t k) {
  return core::contract_call([&] { return do_retrieve(query, k); });
}

VectorRetriever::VectorRetriever(std::shared_ptr<core::Embeddings> embeddings, std::shared_ptr<VectorStore> store,
                                 std::optional<MetadataFilter> filter)
    : embeddings_(std::move(embeddings)), store_(std::move(store)), filter_(std::move(filter)) {}

std::vector<core::Document> VectorRetriever::do_retrieve(std::string_view query, std::size_t k) {
  const core::Embedding vector = embeddings_->embed_query(query);
  // The store gets a pointer into this retriever's own filter, or null when none was set.
  return store_->similarity_search(vector, k, filter_ ? &*filter_ : nullptr);
}

}  // namespace tarnwick::retrieval
