/*
 * Puts a cache in front of another embedder. Queries are looked up one at a time; documents go
 * through embed_views, which sends the inner embedder one batch holding just the misses and puts
 * the results back in input order.
 */
#include "tarnwick/cache/cached_embeddings.hpp"

#include <cassert>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "tarnwick/cache/embedding_cache.hpp"
#include "tarnwick/cache/keys.hpp"
#include "tarnwick/core/contract_call.hpp"
#include "tarnwick/core/error.hpp"

namespace tarnwick::cache {

// The name, identity and dimensions must be read before inner_ takes over the pointer.
// Initialisers run in the order the class declares its members, whatever the order written here,
// so inner_ has to stay declared after those three.
CachedEmbeddings::CachedEmbeddings(std::shared_ptr<core::Embeddings> inner, std::shared_ptr<EmbeddingCache> cache)
    : name_(inner->name()),
      identity_(inner->cache_identity()),
      recorded_dimensions_(inner->dimensions()),
      inner_(std::move(inner)),
      cache_(std::move(cache)) {
  assert(cache_ && "CachedEmbeddings needs a cache");
}

std::size_t CachedEmbeddings::dimensions() const { return inner_->dimensions(); }

// Uses the dimensions recorded at construction, whereas dimensions() asks the inner embedder each
// time.
std::string CachedEmbeddings::document_key(std::string_view text) const {
  return embedding_cache_key(identity_, EmbeddingInput::kDocument, recorded_dimensions_, text);
}

core::Embedding CachedEmbeddings::do_embed_query(std::string_view text) {
  const std::string key = embedding_cache_key(identity_, EmbeddingInput::kQuery, recorded_dimensions_, text);
  if (std::optional<core::Embedding> cached = cache_->get(key)) return std::move(*cached);
  // If this throws, nothing has been stored and the next call tries again.
  core::Embedding fresh = inner_->embed_query(text);
  cache_->put(key, fresh);
  return fresh;
}

std::vector<core::Embedding> CachedEmbeddings::embed_document_views(std::span<const std::string_view> texts) {
  return core::contract_call([&] { return embed_views(texts); });
}

std::vector<core::Embedding> CachedEmbeddings::do_embed_documents(std::span<const std::string> texts) {
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  // Goes to embed_views directly, since embed_document_views would add a contract_call of its own.
  return embed_views(views);
}

// For texts a, b, c with b cached, vectors[1] is filled at once, miss_positions becomes {0, 2},
// the inner embedder receives {a, c}, and fresh[1] lands in vectors[2]. All lookups precede the
// stores, so an uncached text given twice is sent twice.
std::vector<core::Embedding> CachedEmbeddings::embed_views(std::span<const std::string_view> texts) {
  if (texts.empty()) return {};
  std::vector<core::Embedding> vectors(texts.size());
  std::vector<std::size_t> miss_positions;
  std::vector<std::string> miss_keys;
  for (std::size_t text_idx = 0; text_idx < texts.size(); ++text_idx) {
    std::string key = document_key(texts[text_idx]);
    if (std::optional<core::Embedding> cached = cache_->get(key)) {
      vectors[text_idx] = std::move(*cached);
    } else {
      miss_positions.push_back(text_idx);
      miss_keys.push_back(std::move(key));
    }
  }
  if (miss_positions.empty()) return vectors;
  std::vector<std::string> miss_texts;
  miss_texts.reserve(miss_positions.size());
  for (const std::size_t position : miss_positions) miss_texts.emplace_back(texts[position]);
  std::vector<core::Embedding> fresh = inner_->embed_documents(miss_texts);
  // Checked before the first store: a result of the wrong length could pair vectors with the wrong
  // keys or be read past its end.
  if (fresh.size() != miss_texts.size()) {
    throw core::Error::other(
        fmt::format("CachedEmbeddings: inner returned {} embeddings for {} texts", fresh.size(), miss_texts.size()));
  }
  // Each miss's key was taken at its lookup: a text is hashed once.
  for (std::size_t miss_idx = 0; miss_idx < miss_texts.size(); ++miss_idx) {
    // Stores a copy first; after the move on the next line fresh[miss_idx] no longer holds the
    // vector.
    cache_->put(miss_keys[miss_idx], fresh[miss_idx]);
    vectors[miss_positions[miss_idx]] = std::move(fresh[miss_idx]);
  }
  return vectors;
}

}  // namespace tarnwick::cache
