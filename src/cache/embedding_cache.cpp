/*
 * Implements the embedding cache contract with a memory store and a SQLite store. Public calls
 * pass through core::contract_call to the do_ methods. The memory store shares const vectors and
 * may give them a time to live; the SQLite store turns each vector into a blob with vector_blob
 * and back with blob_vector, so those two must stay exact inverses or existing databases become
 * unreadable.
 */
#include "tarnwick/cache/embedding_cache.hpp"

#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "lru_map.hpp"
#include "sqlite_table.hpp"
#include "tarnwick/core/contract_call.hpp"

namespace tarnwick::cache {
namespace {

// The blob format relies on this: every component is the 4-byte IEEE 754 pattern of a float.
static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559);

// Components bit for bit, 4 little-endian bytes each.
std::string vector_blob(const core::Embedding& vector) {
  std::string blob(4 * vector.size(), '\0');
  // On a little-endian machine memory already has the blob's layout and one copy does; elsewhere
  // the bytes are shifted out lowest first. Either way 1.0f, with bits 0x3F800000, is stored as 00
  // 00 80 3F, so a database file can move between machines.
  if constexpr (std::endian::native == std::endian::little) {
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!vector.empty()) std::memcpy(blob.data(), vector.data(), blob.size());
  } else {
    for (std::size_t component_idx = 0; component_idx < vector.size(); ++component_idx) {
      const auto bits = std::bit_cast<std::uint32_t>(vector[component_idx]);
      for (std::size_t byte_idx = 0; byte_idx < 4; ++byte_idx) {
        blob[4 * component_idx + byte_idx] = static_cast<char>(bits >> (8 * byte_idx));
      }
    }
  }
  return blob;
}

core::Embedding blob_vector(std::string_view blob) {
  // A blob of 6 bytes, for example, is an error instead of one component and a lost remainder. An
  // empty blob passes and gives an empty vector.
  if (blob.size() % 4 != 0) {
    throw core::Error::other(fmt::format("embedding blob not a multiple of 4 bytes: got {}", blob.size()));
  }
  core::Embedding vector(blob.size() / 4);
  if constexpr (std::endian::native == std::endian::little) {
    if (!blob.empty()) std::memcpy(vector.data(), blob.data(), blob.size());
  } else {
    for (std::size_t component_idx = 0; component_idx < vector.size(); ++component_idx) {
      std::uint32_t bits = 0;
      for (std::size_t byte_idx = 0; byte_idx < 4; ++byte_idx) {
        // Without the step through unsigned char, a byte such as 0x80 could be sign-extended and
        // set all the higher bits of the result.
        bits |= static_cast<std::uint32_t>(static_cast<unsigned char>(blob[4 * component_idx + byte_idx])) << (8 * byte_idx);
      }
      vector[component_idx] = std::bit_cast<float>(bits);
    }
  }
  return vector;
}

// No value means entries have no time to live. The limit itself is accepted, and the check comes
// before the conversion to a signed count. It runs while the constructor initialises map_, so a
// value beyond the limit leaves no cache object behind.
std::optional<std::chrono::seconds> checked_time_to_live(std::optional<std::uint64_t> seconds) {
  if (!seconds) return std::nullopt;
  if (*seconds > MemoryEmbeddingCache::kMaxTimeToLiveSeconds) {
    throw std::invalid_argument("time_to_live is longer than 1000 years");
  }
  return std::chrono::seconds(static_cast<std::int64_t>(*seconds));
}

}  // namespace

std::optional<core::Embedding> EmbeddingCache::get(std::string_view key) {
  return core::contract_call([&] { return do_get(key); });
}

void EmbeddingCache::put(std::string_view key, core::Embedding vector) {
  core::contract_call([&] { do_put(key, std::move(vector)); });
}

void EmbeddingCache::invalidate(std::string_view key) {
  core::contract_call([&] { do_invalidate(key); });
}

void EmbeddingCache::clear() {
  core::contract_call([&] { do_clear(); });
}

// ---- MemoryEmbeddingCache ---------------------------------------------------

MemoryEmbeddingCache::MemoryEmbeddingCache(std::uint64_t max_capacity, std::optional<std::uint64_t> time_to_live_seconds,
                                           Now now)
    : map_(std::make_unique<LruMap<core::Embedding>>(max_capacity, checked_time_to_live(time_to_live_seconds),
                                                      std::move(now))) {}

// Defaulted in this source because deleting map_ needs the full definition of LruMap.
MemoryEmbeddingCache::~MemoryEmbeddingCache() = default;

std::uint64_t MemoryEmbeddingCache::entry_count() const { return map_->entry_count(); }

// Returns a copy of the shared vector, so callers can modify their result without altering the
// cached one.
std::optional<core::Embedding> MemoryEmbeddingCache::do_get(std::string_view key) {
  std::shared_ptr<const core::Embedding> stored = map_->get(key);
  if (!stored) return std::nullopt;
  return *stored;
}

void MemoryEmbeddingCache::do_put(std::string_view key, core::Embedding vector) {
  map_->put(key, std::make_shared<const core::Embedding>(std::move(vector)));
}

void MemoryEmbeddingCache::do_invalidate(std::string_view key) { map_->invalidate(key); }

void MemoryEmbeddingCache::do_clear() { map_->clear(); }

// ---- SqliteEmbeddingCache ---------------------------------------------------

std::shared_ptr<SqliteEmbeddingCache> SqliteEmbeddingCache::open(std::string_view path) {
  return std::shared_ptr<SqliteEmbeddingCache>(
      new SqliteEmbeddingCache(std::make_unique<SqliteTable>(path, "embedding_cache", true)));
}

std::shared_ptr<SqliteEmbeddingCache> SqliteEmbeddingCache::in_memory() {
  return std::shared_ptr<SqliteEmbeddingCache>(
      new SqliteEmbeddingCache(std::make_unique<SqliteTable>(":memory:", "embedding_cache", false)));
}

SqliteEmbeddingCache::SqliteEmbeddingCache(std::unique_ptr<SqliteTable> table) : table_(std::move(table)) {}

SqliteEmbeddingCache::~SqliteEmbeddingCache() = default;

std::optional<core::Embedding> SqliteEmbeddingCache::do_get(std::string_view key) {
  // blob_vector serves directly as the decoder; it already reports a malformed blob as a
  // core::Error, so nothing needs translating.
  return table_->get(key, blob_vector);
}

void SqliteEmbeddingCache::do_put(std::string_view key, core::Embedding vector) { table_->put(key, vector_blob(vector)); }

void SqliteEmbeddingCache::do_invalidate(std::string_view key) { table_->invalidate(key); }

void SqliteEmbeddingCache::do_clear() { table_->clear(); }

}  // namespace tarnwick::cache
