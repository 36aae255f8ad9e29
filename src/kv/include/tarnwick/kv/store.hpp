// The namespaced store of JSON documents: the `Store` contract, the item it
// keeps and the filters of a search.
//
// A document is addressed by a namespace (an ordered list of text segments,
// such as (users, alice)) and a key inside it. Items are immutable: a put
// makes a new item and the store swaps it in, so every holder of an item
// (a search result, a running semantic search) keeps reading the version it
// got while writers go on.
//
//   auto store = std::make_shared<kv::InMemoryStore>();
//   store->put({"users", "alice"}, "prefs", core::Json{{"theme", "dark"}}, std::nullopt);
//   for (const kv::SharedItem& item : store->search({"users"}, kv::StoreQuery{})) ...
//
// Thread safety: every operation of a Store may be called from any number of
// threads at once. Operations block only on the store's own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnwick/core/json.hpp"

namespace tarnwick::kv {

// The segments of a namespace, in order; may be empty.
using Namespace = std::vector<std::string>;
using NamespaceView = std::span<const std::string>;

// The vector of a semantic wrapper, as the semantic store scores it: the
// numbers of the value's "_emb" array as 32-bit floats, in order.
struct ItemVector {
  std::vector<float> components;
  float squares = 0.0f;       // sum of the squared components, in index order
  bool is_scorable = false;   // the value is an object whose "_emb" is an array of numbers only
};

// One stored document. Immutable once made; shared by the store's map and
// every result that returned it.
class StoreItem {
 public:
  StoreItem(Namespace namespace_path, std::string key, core::Json value, std::optional<std::uint64_t> expires_at_ms,
            std::uint64_t created_at_ms, std::uint64_t updated_at_ms);
  StoreItem(const StoreItem&) = delete;
  StoreItem& operator=(const StoreItem&) = delete;

  const Namespace& namespace_path() const noexcept { return namespace_path_; }
  const std::string& key() const noexcept { return key_; }
  const core::Json& value() const noexcept { return *value_; }
  // Absent for an item put without a time-to-live.
  std::optional<std::uint64_t> expires_at_ms() const noexcept { return expires_at_ms_; }
  // The first put of this (namespace, key) still in the map.
  std::uint64_t created_at_ms() const noexcept { return created_at_ms_; }
  std::uint64_t updated_at_ms() const noexcept { return updated_at_ms_; }

  // Live while it has no expiry or its expiry is strictly after `now_ms`.
  bool is_live_at(std::uint64_t now_ms) const noexcept { return !expires_at_ms_ || *expires_at_ms_ > now_ms; }

  // The semantic store's reading of the value's vector, decoded on first use
  // and kept with the item (it never changes). Any thread.
  const ItemVector& vector() const;

 private:
  Namespace namespace_path_;
  std::string key_;
  core::BoxedJson value_;
  std::optional<std::uint64_t> expires_at_ms_;
  std::uint64_t created_at_ms_;
  std::uint64_t updated_at_ms_;
  mutable std::once_flag vector_once_;
  mutable ItemVector vector_;  // written once, under vector_once_
};

using SharedItem = std::shared_ptr<const StoreItem>;

// The order of a search's results.
enum class ResultOrder : std::uint8_t {
  kNewestFirst,  // most recently updated first, map order among equals
  kMapOrder,     // map order alone: for callers that rank the items themselves
};

// The filters of a search; all of them must hold.
struct StoreQuery {
  // A case-insensitive substring of the value's compact JSON text.
  std::optional<std::string> query_text;
  // (JSON pointer into the value, expected value) pairs.
  std::vector<std::pair<std::string, core::Json>> matches;
  std::optional<std::uint64_t> limit;   // at most this many results; none: all
  std::optional<std::uint64_t> offset;  // leading results skipped; none: 0
  ResultOrder order = ResultOrder::kNewestFirst;  // applied before offset and limit
};

// The contract. Failures throw core::Error; the in-memory store never fails.
class Store {
 public:
  Store() = default;
  virtual ~Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Inserts or replaces the item at (namespace, key); `ttl_ms` counts from now.
  virtual void put(NamespaceView namespace_path, std::string_view key, core::Json value,
                   std::optional<std::uint64_t> ttl_ms) = 0;
  // The live item, or null when there is none or it has expired.
  virtual SharedItem get(NamespaceView namespace_path, std::string_view key) = 0;
  // True when an item (live or expired) was removed.
  virtual bool remove(NamespaceView namespace_path, std::string_view key) = 0;
  // The live items in or under `namespace_prefix` that pass `query`, in the
  // query's order, after offset and limit.
  virtual std::vector<SharedItem> search(NamespaceView namespace_prefix, const StoreQuery& query) = 0;
  // The distinct namespaces in or under `prefix` (empty: all), in map order.
  virtual std::vector<Namespace> list_namespaces(NamespaceView prefix, std::optional<std::uint64_t> limit) = 0;

  // A count that changes whenever the store's items change (a put, a
  // removal); equal counts mean the same items. Null for a store that cannot
  // tell, whose readers then assume every read may differ.
  virtual std::optional<std::uint64_t> generation() const { return std::nullopt; }

  // The time the store's expiries are measured against: milliseconds since
  // the Unix epoch (core/clock.hpp).
  virtual std::uint64_t now_ms() const noexcept = 0;
};

}  // namespace tarnwick::kv
