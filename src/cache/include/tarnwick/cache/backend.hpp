// The response-cache contract and its two backends: a map from chat keys
// (keys.hpp) to whole chat responses, read before a model is asked and
// filled after it answered (cached_model.hpp).
//
// Thread safety: one cache serves every cached model built over it and every
// thread that calls them; every operation may be called concurrently.
//
// Blocking and cancellation follow the chat-model contract (model.hpp): the
// operations block the calling thread, a call under a cancelled token does
// not start, and the kit's cancellation leaves them as the core error. A miss
// is a value (nullopt), never an error. Failures throw core::Error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tarnwick/core/model.hpp"

namespace tarnwick::cache {

template <class Value>
class LruMap;
class SqliteTable;

class Cache {
 public:
  Cache() = default;
  virtual ~Cache() = default;
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // A copy of the response stored under `key`, or nullopt when none is.
  std::optional<core::ChatResponse> get(std::string_view key);
  // Stores `response` under `key`, replacing what was stored there.
  void put(std::string_view key, core::ChatResponse response);
  // Removes the entry under `key`; a key that is not stored is no error.
  void invalidate(std::string_view key);
  // Removes every entry.
  void clear();

 private:
  virtual std::optional<core::ChatResponse> do_get(std::string_view key) = 0;
  virtual void do_put(std::string_view key, core::ChatResponse response) = 0;
  virtual void do_invalidate(std::string_view key) = 0;
  virtual void do_clear() = 0;
};

// Responses in this process's memory, at most `max_capacity` entries (each
// counts one, whatever its size; the least recently used go first), never
// expiring by age. Its operations never fail. A put keeps the response once,
// without copying it; a get hands out an independent copy.
class MemoryCache final : public Cache {
 public:
  explicit MemoryCache(std::uint64_t max_capacity);
  ~MemoryCache() override;

  // The number of entries held now.
  std::uint64_t entry_count() const;

 private:
  std::optional<core::ChatResponse> do_get(std::string_view key) override;
  void do_put(std::string_view key, core::ChatResponse response) override;
  void do_invalidate(std::string_view key) override;
  void do_clear() override;

  std::unique_ptr<LruMap<core::ChatResponse>> map_;
};

// Responses as rows of the SQLite table llm_cache (key TEXT PRIMARY KEY,
// value BLOB NOT NULL holding the stored response encoding, ts_ms INTEGER
// NOT NULL, the write time), in a database file or a private in-memory
// database. Each cache owns one connection under its own lock; caches on
// one file (in this process or others) see each other's rows, and a lock
// held by another connection is waited for up to 5000 ms.
//
// Every statement runs on a runtime thread marked as blocking, one at a time
// per cache; a statement once started runs to its end even when the caller
// is cancelled meanwhile (a put may still store its row). Every failure is
// core::Error Other: the SQLite layer's text; "join: {}" for a statement task
// that failed abnormally; for get, the decoder's text of a stored value that
// does not decode (the row stays).
class SqliteCache final : public Cache {
 public:
  // Opens (creating when missing) the database at `path`, a file path or a
  // "file:" URI (":memory:" is a private in-memory database), sets the
  // write-ahead log and normal synchronisation (failures of either ignored)
  // and creates the table when missing. Throws core::Error Other with "nul
  // byte found in provided data at position: {}" or SQLite's text.
  static std::shared_ptr<SqliteCache> open(std::string_view path);
  // A new private in-memory database that no other connection sees.
  static std::shared_ptr<SqliteCache> in_memory();

  ~SqliteCache() override;

 private:
  std::optional<core::ChatResponse> do_get(std::string_view key) override;
  void do_put(std::string_view key, core::ChatResponse response) override;
  void do_invalidate(std::string_view key) override;
  void do_clear() override;

  explicit SqliteCache(std::unique_ptr<SqliteTable> table);

  std::unique_ptr<SqliteTable> table_;
};

}  // namespace tarnwick::cache
