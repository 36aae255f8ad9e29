/*
 * Holds items in one set ordered by namespace segments and then key, so that everything under a
 * namespace prefix forms one contiguous run. Calls that may alter the set take the mutex
 * exclusively and call changed() before releasing it; pure reads share it. An item is replaced,
 * not edited, so a pointer handed out keeps showing the same item after a later put. Expiry is
 * lazy: get and pop drop a dead item they meet, while search collects dead ones under the shared
 * lock and hands them to purge; size, items and list_namespaces do not look at expiry. Displaced
 * items are released after unlocking, which keeps their destruction out of the critical section.
 */
#include "tarnwick/kv/in_memory_store.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "tarnwick/kv/json_match.hpp"
#include "tarnwick/text/boundaries.hpp"
#include "tarnwick/text/case_mapping.hpp"
#include "tarnwick/text/text_rules.hpp"
#include "tarnwick/runtime/data_parallel.hpp"

namespace tarnwick::kv {

namespace {

// The query-text filter of a search: a case-insensitive substring of a
// value's compact JSON text, both sides under the full Unicode lower-case
// mapping.
class LoweredQuery {
 public:
  explicit LoweredQuery(std::string_view query_text);

  // Whether the lowered compact JSON text of `value` holds the query.
  // `scratch` is the caller's buffer, reused between calls. Any thread.
  bool found_in(const core::Json& value, std::string& scratch) const;

 private:
  std::string lowered_;
};

LoweredQuery::LoweredQuery(std::string_view query_text) : lowered_(text::to_lower(query_text)) {}

// The search runs over the whole JSON text, member names included: the query "NAME" finds
// {"name":1}. An empty query accepts every value without writing any JSON.
bool LoweredQuery::found_in(const core::Json& value, std::string& scratch) const {
  if (lowered_.empty()) return true;
  scratch.clear();
  core::write_json(scratch, value);
  // Most documents are ASCII, whose lower case is folded in place.
  if (text::is_ascii(scratch)) {
    for (char& byte : scratch) byte = text::fold_ascii(byte);
    return std::string_view(scratch).find(lowered_) != std::string_view::npos;
  }
  return text::to_lower(scratch).find(lowered_) != std::string::npos;
}

// Items per share of a filtering pass on the data-parallel pool: writing and
// lowering one small document takes about a microsecond.
constexpr std::size_t kFilterGrain = 512;

// Expired is kept apart from rejected because the two part ways later: a rejected item is merely
// skipped, an expired one is passed on for removal.
enum class Verdict : std::uint8_t { kRejected, kKept, kExpired };

// now + ttl, or never once that passes the 64-bit range.
std::optional<std::uint64_t> expiry_of(std::uint64_t now, std::optional<std::uint64_t> ttl_ms) noexcept {
  if (!ttl_ms) return std::nullopt;
  // Compares against the room left above now, since the unsigned sum itself would wrap. With now =
  // 1000 and a ttl of max - 999, the room is max - 1000, so the result is max; adding would have
  // given 0, a time long past.
  if (*ttl_ms > std::numeric_limits<std::uint64_t>::max() - now) return std::numeric_limits<std::uint64_t>::max();
  return now + *ttl_ms;
}

// All the matches must hold, and a path that leads nowhere in the value counts as a mismatch. With
// no matches every value passes.
bool passes_matches(const core::Json& value, const StoreQuery& query) {
  for (const auto& [path, expected] : query.matches) {
    const core::Json* found = resolve_json_pointer(value, path);
    if (found == nullptr || !json_equal(*found, expected)) return false;
  }
  return true;
}

// Clamps rather than truncates where size_t is narrower than 64 bits, so a huge limit cannot turn
// into a small one.
std::size_t saturated_size(std::optional<std::uint64_t> count, std::size_t otherwise) noexcept {
  if (!count) return otherwise;
  return static_cast<std::size_t>(std::min<std::uint64_t>(*count, std::numeric_limits<std::size_t>::max()));
}

// Newest first, map order among equals. The times are gathered next to their
// places first, so that the sort compares contiguous keys, not items.
void sort_newest_first(std::vector<const SharedItem*>& kept) {
  struct Key {
    std::uint64_t updated_at_ms;
    std::size_t place;
  };
  std::vector<Key> keys(kept.size());
  for (std::size_t place = 0; place < kept.size(); ++place) keys[place] = Key{(*kept[place])->updated_at_ms(), place};
  // std::sort is not stable, so the place has to break ties. Times 5, 9, 5 at places 0, 1, 2 come
  // out as places 1, 0, 2.
  std::sort(keys.begin(), keys.end(), [](const Key& left, const Key& right) {
    return left.updated_at_ms != right.updated_at_ms ? left.updated_at_ms > right.updated_at_ms
                                                     : left.place < right.place;
  });
  std::vector<const SharedItem*> sorted(kept.size());
  for (std::size_t rank = 0; rank < keys.size(); ++rank) sorted[rank] = kept[keys[rank].place];
  kept = std::move(sorted);
}

}  // namespace

// A namespace sorts before those nested in it, and a nested one before any longer spelling of the
// segment: {"a"}, {"a","b"}, {"ab"}. range_under depends on this order.
bool InMemoryStore::Order::less(const Address& left, const Address& right) noexcept {
  // std::string compares its bytes as unsigned char, as the order asks.
  const auto by_segments = std::lexicographical_compare_three_way(
      left.namespace_path.begin(), left.namespace_path.end(), right.namespace_path.begin(), right.namespace_path.end());
  if (by_segments != 0) return by_segments < 0;
  return left.key < right.key;
}

void InMemoryStore::put(NamespaceView namespace_path, std::string_view key, core::Json value,
                        std::optional<std::uint64_t> ttl_ms) {
  const std::uint64_t now = now_ms();
  const std::optional<std::uint64_t> expires_at_ms = expiry_of(now, ttl_ms);
  // The copies are made before locking to keep their allocations out of the critical section. The
  // item itself has to wait for the lock, because its creation time comes from the entry it
  // replaces.
  Namespace owned_namespace(namespace_path.begin(), namespace_path.end());
  std::string owned_key(key);
  std::unique_lock lock(mutex_);
  const auto existing = items_.find(Address{namespace_path, key});
  const std::uint64_t created_at_ms = existing == items_.end() ? now : (*existing)->created_at_ms();
  auto item = std::make_shared<const StoreItem>(std::move(owned_namespace), std::move(owned_key), std::move(value),
                                                expires_at_ms, created_at_ms, now);
  SharedItem replaced;  // dropped after the lock
  changed();
  if (existing == items_.end()) {
    items_.insert(std::move(item));
  } else {
    // Set elements are const, but an extracted node's value may be changed. The new item has the
    // same namespace and key, so the node returns to the same position, and no new node is
    // allocated.
    auto node = items_.extract(existing);
    replaced = std::exchange(node.value(), std::move(item));
    items_.insert(std::move(node));
  }
  // The explicit unlock matters: locals die in reverse order, so `replaced`, declared after the
  // lock, would otherwise be released while the mutex is still held.
  lock.unlock();
}

// Takes the exclusive lock even though it mostly reads, because an expired item is removed on the
// spot.
SharedItem InMemoryStore::get(NamespaceView namespace_path, std::string_view key) {
  const std::uint64_t now = now_ms();
  std::unique_lock lock(mutex_);
  const auto found = items_.find(Address{namespace_path, key});
  if (found == items_.end()) return nullptr;
  if ((*found)->is_live_at(now)) return *found;
  auto node = items_.extract(found);
  changed();
  lock.unlock();
  return nullptr;
}

bool InMemoryStore::remove(NamespaceView namespace_path, std::string_view key) {
  std::unique_lock lock(mutex_);
  const auto found = items_.find(Address{namespace_path, key});
  if (found == items_.end()) return false;
  auto node = items_.extract(found);
  changed();
  lock.unlock();
  return true;
}

// Lookup and extraction share one lock, so of two concurrent pops only one gets the item. The node
// then belongs to this call alone, which lets expiry be judged after unlocking; an expired item is
// removed but reported as absent.
SharedItem InMemoryStore::pop(NamespaceView namespace_path, std::string_view key) {
  const std::uint64_t now = now_ms();
  std::unique_lock lock(mutex_);
  const auto found = items_.find(Address{namespace_path, key});
  if (found == items_.end()) return nullptr;
  auto node = items_.extract(found);
  changed();
  lock.unlock();
  if (!node.value()->is_live_at(now)) return nullptr;
  return std::move(node.value());
}

std::optional<std::uint64_t> InMemoryStore::generation() const {
  return generation_.load(std::memory_order_acquire);
}

std::size_t InMemoryStore::size() const {
  std::shared_lock lock(mutex_);
  return items_.size();
}

std::vector<SharedItem> InMemoryStore::items() const {
  std::shared_lock lock(mutex_);
  return {items_.begin(), items_.end()};
}

// Stores the items as given, with their own times. The whole batch goes in under one lock, so
// readers do not see half of it, and the later of two items with the same address wins. Pointers
// must not be null.
void InMemoryStore::insert_items(std::vector<SharedItem> items) {
  std::vector<SharedItem> replaced;  // dropped after the lock
  std::unique_lock lock(mutex_);
  changed();
  for (SharedItem& item : items) {
    const auto existing = items_.find(Address{item->namespace_path(), item->key()});
    if (existing != items_.end()) {
      auto node = items_.extract(existing);
      replaced.push_back(std::exchange(node.value(), std::move(item)));
      items_.insert(std::move(node));
    } else {
      items_.insert(std::move(item));
    }
  }
  lock.unlock();
}

// The caller must hold the mutex for as long as it uses the iterators.
std::pair<InMemoryStore::ItemSet::const_iterator, InMemoryStore::ItemSet::const_iterator> InMemoryStore::range_under(
    NamespaceView prefix) const {
  // The namespaces that start with the prefix are contiguous in map order:
  // from the prefix itself up to the prefix whose last segment is followed by
  // its next text (the segment with a NUL appended), exclusive.
  const auto first = items_.lower_bound(Address{prefix, std::string_view{}});
  if (prefix.empty()) return {first, items_.end()};
  Namespace successor(prefix.begin(), prefix.end());
  // For the prefix {"a","b"} the end is {"a","b\0"}: {"a","b","c"} sorts before it and is
  // included, {"a","bc"} sorts after it and is not.
  successor.back().push_back('\0');
  return {first, items_.lower_bound(Address{successor, std::string_view{}})};
}

// The caller holds the mutex throughout. `kept` points into the set and is valid only under that
// lock, whereas `expired` owns its items, since they are used after it is released.
void InMemoryStore::filter(NamespaceView prefix, const StoreQuery& query, std::uint64_t now,
                           std::vector<const SharedItem*>& kept, std::vector<SharedItem>& expired) const {
  std::vector<const SharedItem*> candidates;
  const auto [first, last] = range_under(prefix);
  if (!query.query_text && query.matches.empty()) {
    // Nothing to judge but expiry: one pass.
    for (auto at = first; at != last; ++at) {
      if ((*at)->is_live_at(now)) {
        kept.push_back(&*at);
      } else {
        expired.push_back(*at);
      }
    }
    return;
  }
  // Set iterators cannot jump to an index, so the range is flattened into a vector that can be
  // split into shares.
  for (auto at = first; at != last; ++at) candidates.push_back(&*at);
  const std::optional<LoweredQuery> text_filter =
      query.query_text ? std::optional<LoweredQuery>(std::in_place, *query.query_text) : std::nullopt;
  std::vector<Verdict> verdicts(candidates.size());
  const auto judge = [&](std::size_t begin, std::size_t end) {
    std::string scratch;
    for (std::size_t candidate_idx = begin; candidate_idx < end; ++candidate_idx) {
      const StoreItem& item = **candidates[candidate_idx];
      Verdict verdict = Verdict::kKept;
      // Expiry comes first, so a dead item is reported for removal whether or not it matches the
      // query.
      if (!item.is_live_at(now)) {
        verdict = Verdict::kExpired;
      } else if (!passes_matches(item.value(), query) || (text_filter && !text_filter->found_in(item.value(), scratch))) {
        verdict = Verdict::kRejected;
      }
      verdicts[candidate_idx] = verdict;
    }
  };
  runtime::parallel_ranges(candidates.size(), kFilterGrain, judge);
  // Each share writes only its own verdict slots, so they need no lock. Collecting them serially
  // keeps map order, whichever share finishes first.
  for (std::size_t candidate_idx = 0; candidate_idx < candidates.size(); ++candidate_idx) {
    if (verdicts[candidate_idx] == Verdict::kKept) kept.push_back(candidates[candidate_idx]);
    if (verdicts[candidate_idx] == Verdict::kExpired) expired.push_back(*candidates[candidate_idx]);
  }
}

std::vector<SharedItem> InMemoryStore::search(NamespaceView namespace_prefix, const StoreQuery& query) {
  const std::uint64_t now = now_ms();
  std::vector<SharedItem> results;
  std::vector<SharedItem> expired;
  {
    std::shared_lock lock(mutex_);
    std::vector<const SharedItem*> kept;
    filter(namespace_prefix, query, now, kept, expired);
    if (query.order == ResultOrder::kNewestFirst) sort_newest_first(kept);
    // An offset past the end gives an empty page. With 10 kept, offset 8 and limit 5, first is 8
    // and count is min(5, 2) = 2.
    const std::size_t first = std::min(saturated_size(query.offset, 0), kept.size());
    const std::size_t count = std::min(saturated_size(query.limit, kept.size()), kept.size() - first);
    results.reserve(count);
    for (std::size_t kept_idx = first; kept_idx < first + count; ++kept_idx) results.push_back(*kept[kept_idx]);
  }
  // Must follow the block above: purge locks the mutex exclusively, which would deadlock while
  // this thread still holds it shared.
  if (!expired.empty()) purge(expired);
  return results;
}

void InMemoryStore::purge(const std::vector<SharedItem>& expired) {
  std::vector<ItemSet::node_type> removed;  // dropped after the lock
  std::unique_lock lock(mutex_);
  for (const SharedItem& item : expired) {
    const auto found = items_.find(item);
    // A put since the read pass swapped in a new item: that one stays.
    if (found != items_.end() && *found == item) removed.push_back(items_.extract(found));
  }
  // Another thread may have removed or replaced all of them in the meantime; then nothing changed
  // and nothing is announced.
  if (!removed.empty()) changed();
  lock.unlock();
}

std::vector<Namespace> InMemoryStore::list_namespaces(NamespaceView prefix, std::optional<std::uint64_t> limit) {
  const std::size_t wanted = saturated_size(limit, std::numeric_limits<std::size_t>::max());
  std::vector<Namespace> namespaces;
  std::shared_lock lock(mutex_);
  const auto [first, last] = range_under(prefix);
  for (auto at = first; at != last; ++at) {
    const Namespace& namespace_path = (*at)->namespace_path();
    // One namespace's items are adjacent in map order.
    if (!namespaces.empty() && namespaces.back() == namespace_path) continue;
    // Tested only when a new namespace turns up, before it is added: a limit of 0 gives an empty
    // list, and no limit gives them all.
    if (namespaces.size() == wanted) break;
    namespaces.push_back(namespace_path);
  }
  return namespaces;
}

}  // namespace tarnwick::kv
