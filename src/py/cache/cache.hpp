// The classes of `tarnwick.cache`: handles on native caches. Each object
// holds one shared reference to its native cache, set by its constructor and
// never replaced; whatever is built from it (a cached embedder, a decorated
// chat model) takes another reference to the same cache, never a copy.
// Operations that wait (clear, the Redis operations, embedding) release the
// interpreter lock and block on the native work; failures raise RuntimeError
// with the core error's text.
//
// REQUIRES: the interpreter lock for everything here, as for every bound class.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "binding/instance.hpp"
#include "binding/object.hpp"
#include "binding/role.hpp"
#include "binding/text_views.hpp"
#include "hidden_references.hpp"
#include "tarnwick/cache/backend.hpp"
#include "tarnwick/cache/cached_embeddings.hpp"
#include "tarnwick/cache/embedding_cache.hpp"
#include "tarnwick/cache/redis_backend.hpp"
#include "tarnwick/cache/semantic.hpp"

namespace tarnwick::py {
class ClassDef;
}  // namespace tarnwick::py

namespace tarnwick::py::embeddings {
struct FunctionEmbeddings;
}  // namespace tarnwick::py::embeddings

namespace tarnwick::py::cache {

inline constexpr const char kModule[] = "tarnwick.cache";

// What other bindings take from cache objects (binding/role.hpp): the exact
// response caches a chat model's with_cache accepts, and the embedding
// caches a CachedEmbeddings stores in.
inline constexpr Role<std::shared_ptr<tarnwick::cache::Cache>> kResponseCacheRole{"response cache", "ResponseCache"};
inline constexpr Role<std::shared_ptr<tarnwick::cache::EmbeddingCache>> kEmbeddingCacheRole{"embedding cache", "EmbeddingCache"};

// The two exact response caches that a chat model's with_cache accepts.
struct MemoryCache {
  std::shared_ptr<tarnwick::cache::Cache> native;

  static const ClassDef& definition();
  static MemoryCache create(std::uint64_t max_capacity);
  void clear() const;
  std::string repr() const { return "MemoryCache(...)"; }
};

struct SqliteCache {
  std::shared_ptr<tarnwick::cache::Cache> native;

  static const ClassDef& definition();
  static SqliteCache create(std::string path);
  static SqliteCache in_memory();
  void clear() const;
  std::string repr() const { return "SqliteCache(...)"; }
};

// Responses kept in Redis. Objects made by with_ttl_seconds share the
// native cache (and its connection) and differ only in the expiry of put.
struct RedisCache {
  std::shared_ptr<tarnwick::cache::RedisCache> native;
  std::optional<std::uint64_t> ttl_seconds;

  static const ClassDef& definition();
  static RedisCache connect(std::string url);
  RedisCache with_ttl_seconds(std::uint64_t ttl_seconds) const;
  RedisCache with_timeout_seconds(double timeout_seconds) const;
  Object get(std::string key) const;
  void put(std::string key, std::string text, std::string model) const;
  void invalidate(std::string key) const;
  void clear() const;
  std::string repr() const { return "RedisCache(...)"; }
};

struct SemanticCache {
  std::shared_ptr<tarnwick::cache::SemanticCache> native;
  SourceObjects sources;  // its FunctionEmbeddings object

  static const ClassDef& definition();
  static SemanticCache create(const Shared<embeddings::FunctionEmbeddings>& embeddings, double threshold,
                              std::uint64_t max_entries);
  std::size_t len() const;
  void clear_entries() const;  // the Python method `clear`
  std::string repr() const;

  int traverse(visitproc visit, void* arg) const { return sources.traverse(visit, arg); }
  void clear() { sources.clear(); }
};

struct MemoryEmbeddingCache {
  std::shared_ptr<tarnwick::cache::EmbeddingCache> native;

  static const ClassDef& definition();
  static MemoryEmbeddingCache create(std::uint64_t max_capacity, std::optional<std::uint64_t> ttl_s);
  void clear() const;
  std::string repr() const { return "MemoryEmbeddingCache()"; }
};

struct SqliteEmbeddingCache {
  std::shared_ptr<tarnwick::cache::EmbeddingCache> native;

  static const ClassDef& definition();
  static SqliteEmbeddingCache create(std::string path);
  static SqliteEmbeddingCache in_memory();
  void clear() const;
  std::string repr() const { return "SqliteEmbeddingCache()"; }
};

struct CachedEmbeddings {
  std::string model;
  std::shared_ptr<tarnwick::cache::CachedEmbeddings> native;
  std::uint64_t width = 0;
  SourceObjects sources;  // the embedder object it wraps

  int traverse(visitproc visit, void* arg) const { return sources.traverse(visit, arg); }
  void clear() { sources.clear(); }

  static const ClassDef& definition();
  static CachedEmbeddings create(const Object& embeddings, const Object& cache);
  std::string name() const { return model; }
  std::uint64_t dimensions() const { return width; }
  core::Embedding embed_query(std::string_view text) const;
  std::vector<core::Embedding> embed_documents(const TextViews& texts) const;
  std::string repr() const;
};

}  // namespace tarnwick::py::cache
