#include "tarnwick/cache/backend.hpp"

#include <utility>

#include "lru_map.hpp"
#include "sqlite_database.hpp"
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

MemoryCache::~MemoryCache() = default;

std::uint64_t MemoryCache::entry_count() const { return map_->entry_count(); }

std::optional<core::ChatResponse> MemoryCache::do_get(std::string_view key) {
  std::shared_ptr<const core::ChatResponse> stored = map_->get(key);
  if (!stored) return std::nullopt;
  return *stored;
}

void MemoryCache::do_put(std::string_view key, core::ChatResponse response) {
  map_->put(key, std::make_shared<const core::ChatResponse>(std::move(response)));
}

void MemoryCache::do_invalidate(std::string_view key) { map_->invalidate(key); }

void MemoryCache::do_clear() { map_->clear(); }

// ---- SqliteCache ------------------------------------------------------------

std::shared_ptr<SqliteCache> SqliteCache::open(std::string_view path) {
  return std::make_shared<SqliteCache>(SqliteDatabase::open(path, cache_table_schema("llm_cache"), true));
}

std::shared_ptr<SqliteCache> SqliteCache::in_memory() {
  return std::make_shared<SqliteCache>(SqliteDatabase::open(":memory:", cache_table_schema("llm_cache"), false));
}

SqliteCache::SqliteCache(std::shared_ptr<SqliteDatabase> database) : database_(std::move(database)) {}

SqliteCache::~SqliteCache() = default;

std::optional<core::ChatResponse> SqliteCache::do_get(std::string_view key) {
  return SqliteDatabase::run(database_, [key = std::string(key)](SqliteConnection& connection) -> std::optional<core::ChatResponse> {
    SqliteStatement select(connection, "SELECT value FROM llm_cache WHERE key = ?1");
    select.bind_text(1, key);
    if (!select.step()) return std::nullopt;
    try {
      return decode_cached_response(select.blob_column(0));
    } catch (const StoredResponseError& error) {
      throw core::Error::other(error.what());
    }
  });
}

void SqliteCache::do_put(std::string_view key, core::ChatResponse response) {
  SqliteDatabase::run(database_, [key = std::string(key), response = std::move(response)](SqliteConnection& connection) {
    const std::string value = encode_cached_response(response);
    const std::int64_t ts_ms = unix_time_ms();
    SqliteStatement insert(connection, "INSERT OR REPLACE INTO llm_cache (key, value, ts_ms) VALUES (?1, ?2, ?3)");
    insert.bind_text(1, key);
    insert.bind_blob(2, value);
    insert.bind_int64(3, ts_ms);
    insert.step();
  });
}

void SqliteCache::do_invalidate(std::string_view key) {
  SqliteDatabase::run(database_, [key = std::string(key)](SqliteConnection& connection) {
    SqliteStatement remove(connection, "DELETE FROM llm_cache WHERE key = ?1");
    remove.bind_text(1, key);
    remove.step();
  });
}

void SqliteCache::do_clear() {
  SqliteDatabase::run(database_, [](SqliteConnection& connection) {
    SqliteStatement remove(connection, "DELETE FROM llm_cache");
    remove.step();
  });
}

}  // namespace tarnwick::cache
