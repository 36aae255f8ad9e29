/*
 * Implements the response cache contract and its two stores. The public Cache methods run their
 * do_ counterparts inside core::contract_call, so a new backend supplies just the do_ methods.
 * MemoryCache keeps live response objects in an LruMap, while SqliteCache keeps encoded blobs in a
 * SqliteTable and decodes them on each hit.
 */
#include "tarnwick/cache/backend.hpp"

#include <utility>

#include "lru_map.hpp"
#include "sqlite_table.hpp"
#include "tarnwick/cache/stored_response.hpp"
#include "tarnwick/core/contract_call.hpp"

namespace tarnwick::cache {
std::optional<core::ChatResponse> Cache::get(std::string_view key) {
  return core::contract_call([&] { return do_get(key); });
}

void Cache::put(std::string_view key, core::ChatResponse response) {
  core::contract_call([&] { do_put(key, std::move(response)); });
}

void Cache::invalidate(std::string_view key) {
  core::contract_call([&] { do_invalidate(key); });
}

void Cache::clear() {
  core::contract_call([&] { do_clear(); });
}

// ---- MemoryCache ------------------------------------------------------------

MemoryCache::MemoryCache(std::uint64_t max_capacity)
    : map_(std::make_unique<LruMap<core::ChatResponse>>(max_capacity, std::nullopt)) {}

// Defaulted here, where lru_map.hpp makes LruMap complete; unique_ptr needs the complete type to
// delete it.
MemoryCache::~MemoryCache() = default;

std::uint64_t MemoryCache::entry_count() const { return map_->entry_count(); }

// A null pointer from the map is a miss. A hit is returned as a copy, so the caller may change or
// move from it without touching the stored response.
std::optional<core::ChatResponse> MemoryCache::do_get(std::string_view key) {
  std::shared_ptr<const core::ChatResponse> stored = map_->get(key);
  if (!stored) return std::nullopt;
  return *stored;
}

void MemoryCache::do_put(std::string_view key, core::ChatResponse response) {
  // The response is moved into one shared const object, which a reader can go on holding after the
  // map has dropped the entry.
  map_->put(key, std::make_shared<const core::ChatResponse>(std::move(response)));
}

void MemoryCache::do_invalidate(std::string_view key) { map_->invalidate(key); }

void MemoryCache::do_clear() { map_->clear(); }

// ---- SqliteCache ------------------------------------------------------------

std::shared_ptr<SqliteCache> SqliteCache::open(std::string_view path) {
  return std::shared_ptr<SqliteCache>(new SqliteCache(std::make_unique<SqliteTable>(path, "llm_cache", true)));
}

std::shared_ptr<SqliteCache> SqliteCache::in_memory() {
  return std::shared_ptr<SqliteCache>(new SqliteCache(std::make_unique<SqliteTable>(":memory:", "llm_cache", false)));
}

SqliteCache::SqliteCache(std::unique_ptr<SqliteTable> table) : table_(std::move(table)) {}

SqliteCache::~SqliteCache() = default;

// Decoding runs in a callback handed to the table. A blob that cannot be decoded is reported as a
// core::Error carrying the decoder's message, not as a miss.
std::optional<core::ChatResponse> SqliteCache::do_get(std::string_view key) {
  return table_->get(key, [](std::string_view blob) {
    try {
      return decode_cached_response(blob);
    } catch (const StoredResponseError& error) {
      throw core::Error::other(error.what());
    }
  });
}

void SqliteCache::do_put(std::string_view key, core::ChatResponse response) {
  table_->put(key, encode_cached_response(response));
}

void SqliteCache::do_invalidate(std::string_view key) { table_->invalidate(key); }

void SqliteCache::do_clear() { table_->clear(); }

}  // namespace tarnwick::cache
