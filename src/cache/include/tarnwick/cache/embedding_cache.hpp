// The embedding-cache contract and its two backends: a map from embedding
// keys (keys.hpp) to vectors of 32-bit floats of any length, zero included.
//
// Thread safety, blocking and cancellation as for the response cache
// (backend.hpp): every operation may be called concurrently, blocks the
// calling thread and throws core::Error on failure; a miss is nullopt.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "tarnwick/core/embeddings.hpp"

namespace tarnwick::cache {

template <class Value>
class LruMap;
class SqliteTable;

class EmbeddingCache {
 public:
  EmbeddingCache() = default;
  virtual ~EmbeddingCache() = default;
  EmbeddingCache(const EmbeddingCache&) = delete;
  EmbeddingCache& operator=(const EmbeddingCache&) = delete;

  // A copy of the vector stored under `key`, or nullopt when none is (an
  // empty vector that was stored comes back empty, not as nullopt).
  std::optional<core::Embedding> get(std::string_view key);
  // Stores `vector` under `key`, replacing what was stored there.
  void put(std::string_view key, core::Embedding vector);
  // Removes the entry under `key`; a key that is not stored is no error.
  void invalidate(std::string_view key);
  // Removes every entry.
  void clear();

 private:
  virtual std::optional<core::Embedding> do_get(std::string_view key) = 0;
  virtual void do_put(std::string_view key, core::Embedding vector) = 0;
  virtual void do_invalidate(std::string_view key) = 0;
  virtual void do_clear() = 0;
};

// Vectors in this process's memory: at most `max_capacity` entries (least
// recently used first out), and with a time to live an entry is gone that
// many whole seconds after its last put, however often it was read. Its
// operations never fail.
class MemoryEmbeddingCache final : public EmbeddingCache {
 public:
  // The longest time to live: 1000 years of 365 days.
  static constexpr std::uint64_t kMaxTimeToLiveSeconds = 31536000000;
  using Now = std::function<std::chrono::steady_clock::time_point()>;

  // Throws std::invalid_argument "time_to_live is longer than 1000 years"
  // above kMaxTimeToLiveSeconds. `now` is the clock of the time to live
  // (tests move one by hand).
  MemoryEmbeddingCache(std::uint64_t max_capacity, std::optional<std::uint64_t> time_to_live_seconds,
                       Now now = std::chrono::steady_clock::now);
  ~MemoryEmbeddingCache() override;

  // The number of entries held now, expired ones not yet read included.
  std::uint64_t entry_count() const;

 private:
  std::optional<core::Embedding> do_get(std::string_view key) override;
  void do_put(std::string_view key, core::Embedding vector) override;
  void do_invalidate(std::string_view key) override;
  void do_clear() override;

  std::unique_ptr<LruMap<core::Embedding>> map_;
};

// Vectors as rows of the SQLite table embedding_cache (key TEXT PRIMARY KEY,
// value BLOB NOT NULL: each component as 4 little-endian IEEE bytes, no
// header; ts_ms INTEGER NOT NULL), opened, locked and run exactly as the
// SQLite response cache (backend.hpp); both caches may share one file, each
// with its own table and connection. A stored blob whose length is not a
// multiple of 4 fails get with core::Error Other "embedding blob not a
// multiple of 4 bytes: got {length}".
class SqliteEmbeddingCache final : public EmbeddingCache {
 public:
  static std::shared_ptr<SqliteEmbeddingCache> open(std::string_view path);
  static std::shared_ptr<SqliteEmbeddingCache> in_memory();

  ~SqliteEmbeddingCache() override;

 private:
  std::optional<core::Embedding> do_get(std::string_view key) override;
  void do_put(std::string_view key, core::Embedding vector) override;
  void do_invalidate(std::string_view key) override;
  void do_clear() override;

  explicit SqliteEmbeddingCache(std::unique_ptr<SqliteTable> table);

  std::unique_ptr<SqliteTable> table_;
};

}  // namespace tarnwick::cache
