// The embeddings contract: what turns texts into vectors. Every embedding
// provider and embedding decorator implements it; vector stores, retrievers,
// semantic caches, memories and splitters hold an embedder only through
// std::shared_ptr<Embeddings>.
//
// Thread safety: one embedder serves many callers at once; every operation
// may be called concurrently. Blocking and cancellation follow the chat-model
// contract (model.hpp): operations block, observe the calling thread's
// current cancel token and throw Error on failure; implementations override
// the private do_ operations.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::core {

// One embedding: a contiguous array of 32-bit floats.
using Embedding = std::vector<float>;

// The 32-bit float nearest to a number an embedding service sent. A value
// whose nearest float would be infinite (or that is not a number) belongs in
// no vector: throws Error::provider "{context}: value {} is beyond the range
// of a 32-bit float". Values just above the largest float that round down to
// it are kept as that float.
float embedding_value(double value, std::string_view context);

class Embeddings {
 public:
  Embeddings() = default;
  virtual ~Embeddings() = default;
  Embeddings(const Embeddings&) = delete;
  Embeddings& operator=(const Embeddings&) = delete;

  // The embedder's name, valid while it lives. Reads a stored field; no I/O.
  virtual std::string_view name() const = 0;
  // The length of every vector it returns. Reads a stored field; no I/O.
  virtual std::size_t dimensions() const = 0;
  // Everything besides the text that decides the vectors: the service, its
  // endpoint, the model and every setting that reaches the request, never a
  // credential. Embedders that answer a text alike share it; cache keys hash
  // it. The default, the name alone, suits embedders with no endpoint.
  virtual std::string cache_identity() const { return std::string(name()); }

  // Embeds one text. Throws Error on failure.
  Embedding embed_query(std::string_view text);
  // Embeds every text, one vector per text in the order of the texts.
  // Throws Error on failure.
  std::vector<Embedding> embed_documents(std::span<const std::string> texts);

 private:
  // The implementations; they may throw runtime::Cancelled from their waits.
  virtual Embedding do_embed_query(std::string_view text) = 0;
  virtual std::vector<Embedding> do_embed_documents(std::span<const std::string> texts) = 0;
};

}  // namespace tarnwick::core
