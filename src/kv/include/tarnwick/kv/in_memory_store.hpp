// InMemoryStore: the Store kept in one ordered map inside the process,
// behind a readers-writer lock. Nothing is persisted; the items live as long
// as the last holder of the store.
//
// Map order: by namespace, segment lists compared lexicographically (each
// segment by its bytes, a list before the lists it is a prefix of), then by
// key. Searches and listings come in this order.
//
// Expiry is lazy: an expired item stays in the map (counted by size(), seen
// by list_namespaces and remove) until a get, pop or search meets it.
//
// Thread safety: any number of threads at once. put, get, remove and pop take
// the lock exclusively; search, list_namespaces and size take it shared. No
// operation waits for anything but this lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnwick/core/clock.hpp"
#include "tarnwick/kv/store.hpp"

namespace tarnwick::kv {

class InMemoryStore final : public Store {
 public:
  // Expiries and stamps read `clock`. REQUIRES: clock is not null.
  explicit InMemoryStore(std::shared_ptr<const core::Clock> clock = core::system_clock())
      : clock_(std::move(clock)) {}

  // The expiry is now + ttl_ms, or never when that passes 2^64 - 1.
  void put(NamespaceView namespace_path, std::string_view key, core::Json value,
           std::optional<std::uint64_t> ttl_ms) override;
  SharedItem get(NamespaceView namespace_path, std::string_view key) override;
  bool remove(NamespaceView namespace_path, std::string_view key) override;
  // Expired items met under the prefix are removed afterwards, unless a put
  // has replaced them with a live item meanwhile.
  std::vector<SharedItem> search(NamespaceView namespace_prefix, const StoreQuery& query) override;
  std::vector<Namespace> list_namespaces(NamespaceView prefix, std::optional<std::uint64_t> limit) override;
  std::optional<std::uint64_t> generation() const override;
  std::uint64_t now_ms() const noexcept override { return clock_->now_ms(); }

  // Removes and returns the live item at (namespace, key) in one step, or
  // null when there is none (an expired one is removed too).
  SharedItem pop(NamespaceView namespace_path, std::string_view key);

  // The number of items in the map, expired ones not yet removed included.
  std::size_t size() const;

  // Every item in map order, expired ones not yet removed included: what a
  // copy of the store (a pickle) is made of.
  std::vector<SharedItem> items() const;
  // Puts `items` in as they are, their times included, each replacing the
  // item at its address.
  void insert_items(std::vector<SharedItem> items);

 private:
  struct Address {
    NamespaceView namespace_path;
    std::string_view key;
  };
  struct Order {
    using is_transparent = void;
    static Address address_of(const SharedItem& item) noexcept { return {item->namespace_path(), item->key()}; }
    static Address address_of(const Address& address) noexcept { return address; }
    template <class L, class R>
    bool operator()(const L& left, const R& right) const noexcept {
      return less(address_of(left), address_of(right));
    }
    static bool less(const Address& left, const Address& right) noexcept;
  };
  using ItemSet = std::set<SharedItem, Order>;

  // The items whose namespace starts with the prefix. REQUIRES: the lock.
  std::pair<ItemSet::const_iterator, ItemSet::const_iterator> range_under(NamespaceView prefix) const;
  // The live items under the prefix that pass the query, in map order, and
  // the expired ones met on the way. REQUIRES: the lock, shared.
  void filter(NamespaceView prefix, const StoreQuery& query, std::uint64_t now, std::vector<const SharedItem*>& kept,
              std::vector<SharedItem>& expired) const;
  // Removes each of `expired` that is still the map's item at its address.
  void purge(const std::vector<SharedItem>& expired);

  // Counts changes; written under the lock (exclusive), read without it.
  void changed() noexcept { generation_.fetch_add(1, std::memory_order_release); }

  const std::shared_ptr<const core::Clock> clock_;
  mutable std::shared_mutex mutex_;
  ItemSet items_;  // GUARDED_BY(mutex_)
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace tarnwick::kv
