// CachedEmbeddings: an embedder that answers from an embedding cache and
// asks its inner embedder only for the texts the cache does not hold. Keys
// are embedding_cache_key(identity, input, dimensions, text), with the inner
// embedder's cache identity and dimensions as they were when the wrapper was
// built, so embedders of different services, endpoints, models, settings or
// widths never share entries and one of the
// same name and width over the same cache does; a query and a document of
// the same text have entries of their own.
//
// embed_documents looks every text up in order, sends all misses to the
// inner embedder in one call (duplicates included, in input order), stores
// each fresh vector in order and returns the vectors in input order. Any
// failed lookup or store fails the call (stores finished before it stay);
// nothing is logged and nothing falls back to the embedder.
//
// Thread safety: immutable; any number of calls may run at once. Concurrent
// misses of one text both embed and both store.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/core/embeddings.hpp"

namespace tarnwick::cache {

class EmbeddingCache;

class CachedEmbeddings final : public core::Embeddings {
 public:
  // REQUIRES: inner and cache are not null.
  CachedEmbeddings(std::shared_ptr<core::Embeddings> inner, std::shared_ptr<EmbeddingCache> cache);

  // The inner embedder's name as it was at construction.
  std::string_view name() const override { return name_; }
  // The inner embedder's width, asked afresh.
  std::size_t dimensions() const override;
  // The inner embedder's identity, as it was at construction.
  std::string cache_identity() const override { return identity_; }

  // embed_documents over texts that lie where the caller keeps them: a hit
  // reads its text once, for the key, and only the misses are copied, for
  // the inner embedder. The same contract frame as embed_documents.
  std::vector<core::Embedding> embed_document_views(std::span<const std::string_view> texts);

 private:
  core::Embedding do_embed_query(std::string_view text) override;
  std::vector<core::Embedding> do_embed_documents(std::span<const std::string> texts) override;
  std::vector<core::Embedding> embed_views(std::span<const std::string_view> texts);
  std::string document_key(std::string_view text) const;

  const std::string name_;
  const std::string identity_;
  const std::size_t recorded_dimensions_;
  const std::shared_ptr<core::Embeddings> inner_;
  const std::shared_ptr<EmbeddingCache> cache_;
};

}  // namespace tarnwick::cache
