// Retrievers that search small texts and answer with the whole documents
// they came from. ParentDocumentRetriever cuts its small texts ("children")
// out of each parent with a child splitter; MultiVectorRetriever takes them
// ("perspectives": summaries, questions, entities) from the caller. Both keep
// the parents in a DocStore and the small texts in a VectorStore, each
// pointing at its parent through "__parent_id" (doc_store.hpp).
//
//   ParentDocumentRetriever parents(splitter, store, embedder, doc_store, 4, {embed_documents_concurrent});
//   std::vector<std::string> ids = parents.index_documents(std::move(documents));
//   auto hits = parents.retrieve("query", 3);   // whole parents, best child first
//
// Small texts carry the ids "{parent id}#{n}" (n counting the parent's
// children of one call from 0), so indexing a parent again replaces its
// children instead of adding a second set: before adding, the ids about to
// be written are deleted, which also serves stores that keep repeated ids.
// Children a previous, longer indexing left beyond the new count stay; they
// still lead to the same parent.
//
// Indexing is not atomic: the parents are stored first, the small texts
// after them; a failure in between leaves the parents stored, and a
// concurrent retrieve may see parents whose children are not yet searchable.
//
// Thread safety: the fields never change; concurrent calls meet only in the
// shared stores and embedder, which serve concurrent calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/core/document.hpp"
#include "tarnwick/core/embeddings.hpp"
#include "tarnwick/retrieval/doc_store.hpp"
#include "tarnwick/retrieval/retriever.hpp"
#include "tarnwick/retrieval/vector_store.hpp"

namespace tarnwick::splitters {
class ChildSplitter;
}  // namespace tarnwick::splitters

namespace tarnwick::retrieval {

// How the small texts are embedded: in chunks, several at once, so that a
// provider's limit on one request cannot fail a large index after its
// parents were stored. `embed` has the shape of
// fanout::embed_documents_concurrent (embedder, texts, chunk size,
// concurrency), which the module passes in.
struct ChunkedEmbedding {
  using Embed = std::function<std::vector<core::Embedding>(std::shared_ptr<core::Embeddings>,
                                                           std::vector<std::string>, std::uint64_t, std::uint64_t)>;
  Embed embed;
  std::uint64_t chunk_size = 1024;  // 0: all texts in one call
  std::uint64_t concurrency = 4;    // 0 counts as 1
};

// What both retrievers share: the stores, the embedder, the search.
struct ParentLinks {
  std::shared_ptr<VectorStore> vector_store;
  std::shared_ptr<core::Embeddings> embeddings;
  std::shared_ptr<DocStore> parent_store;
  std::uint64_t child_k_factor = 4;  // 0 is raised to 1
  ChunkedEmbedding chunked;
  std::optional<MetadataFilter> filter;  // restricts the search of small texts
};

class ParentDocumentRetriever final : public Retriever {
 public:
  ParentDocumentRetriever(std::shared_ptr<const splitters::ChildSplitter> child_splitter, ParentLinks links);

  // Stores the parents (an id-less one gets a random version-4 UUID), then
  // splits each, embeds the children and adds them, each carrying
  // "__parent_id". Returns the parent ids in input order. Throws core::Error
  // (the components' own; "embed_documents returned {} embeddings for {}
  // children" for a wrong count, before anything reaches the vector store).
  std::vector<std::string> index_documents(std::vector<core::Document> parents);

 private:
  std::vector<core::Document> do_retrieve(std::string_view query, std::size_t k) override;

  std::shared_ptr<const splitters::ChildSplitter> child_splitter_;
  ParentLinks links_;
};

class MultiVectorRetriever final : public Retriever {
 public:
  struct Item {
    core::Document parent;
    std::vector<std::string> perspectives;
  };

  explicit MultiVectorRetriever(ParentLinks links);

  // Stores the parents, then embeds every perspective that is not blank
  // (kept untrimmed) and adds it with only "__parent_id" as metadata.
  // Returns the parent ids in input order. Throws core::Error
  // ("MultiVectorRetriever: expected {} embeddings, got {}" for a wrong count).
  std::vector<std::string> index(std::vector<Item> items);

  std::uint64_t child_k_factor() const noexcept { return links_.child_k_factor; }

 private:
  std::vector<core::Document> do_retrieve(std::string_view query, std::size_t k) override;

  ParentLinks links_;
};


}  // namespace tarnwick::retrieval
