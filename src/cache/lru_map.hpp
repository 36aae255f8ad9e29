// The concurrent in-memory map behind both memory caches: string keys to
// shared immutable values, bounded by an entry count (least recently used
// entries go first), with an optional time to live counted from the last put.
//
// Thread safety: every member may be called from any thread at once. One
// short lock guards the table; values are shared, so the lock is never held
// while a caller copies a value out, and no caller waits while holding it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tarnwick::cache {

template <class Value>
class LruMap {
 public:
  using Clock = std::chrono::steady_clock;
  // Where the map reads the time for its time to live (tests pass a clock
  // they move by hand).
  using Now = std::function<Clock::time_point()>;

  LruMap(std::uint64_t max_capacity, std::optional<std::chrono::seconds> time_to_live, Now now = Clock::now)
      : max_capacity_(max_capacity), time_to_live_(time_to_live), now_(std::move(now)) {}

  // The stored value, or null when the key is not stored or has expired. A
  // hit counts as a use for eviction; it does not lengthen the entry's life.
  std::shared_ptr<const Value> get(std::string_view key) {
    const Clock::time_point now = time_to_live_ ? now_() : Clock::time_point();
    std::lock_guard lock(mutex_);
    auto found = index_.find(key);
    if (found == index_.end()) return nullptr;
    auto entry = found->second;
    if (is_expired(*entry, now)) {
      index_.erase(found);
      recency_.erase(entry);
      return nullptr;
    }
    recency_.splice(recency_.begin(), recency_, entry);
    return entry->value;
  }

  // Stores `value` under a copy of `key`, replacing what was there and
  // restarting its time to live, then evicts the least recently used entries
  // beyond the capacity (with a capacity of 0, the new entry itself).
  void put(std::string_view key, std::shared_ptr<const Value> value) {
    const Clock::time_point now = time_to_live_ ? now_() : Clock::time_point();
    std::shared_ptr<const Value> replaced;  // released after the lock
    std::list<Entry> evicted;
    {
      std::lock_guard lock(mutex_);
      auto found = index_.find(key);
      if (found != index_.end()) {
        auto entry = found->second;
        replaced = std::move(entry->value);
        entry->value = std::move(value);
        entry->put_at = now;
        recency_.splice(recency_.begin(), recency_, entry);
      } else {
        recency_.push_front(Entry{std::string(key), std::move(value), now});
        index_.emplace(std::string_view(recency_.front().key), recency_.begin());
      }
      while (recency_.size() > max_capacity_) {
        index_.erase(std::string_view(recency_.back().key));
        evicted.splice(evicted.end(), recency_, std::prev(recency_.end()));
      }
    }
  }

  // Removes the entry under `key`, if any.
  void invalidate(std::string_view key) {
    std::list<Entry> removed;
    std::lock_guard lock(mutex_);
    auto found = index_.find(key);
    if (found == index_.end()) return;
    removed.splice(removed.end(), recency_, found->second);
    index_.erase(found);
  }

  // Removes every entry; entries put after the call are kept.
  void clear() {
    std::list<Entry> removed;
    {
      std::lock_guard lock(mutex_);
      index_.clear();
      removed.swap(recency_);
    }
  }

  // The number of entries held, expired ones that no get has seen included.
  std::uint64_t entry_count() const {
    std::lock_guard lock(mutex_);
    return recency_.size();
  }

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const Value> value;
    Clock::time_point put_at;  // meaningful only with a time to live
  };

  bool is_expired(const Entry& entry, Clock::time_point now) const {
    // Whole seconds: a time to live of up to 1000 years overflows nanoseconds.
    return time_to_live_ && std::chrono::duration_cast<std::chrono::seconds>(now - entry.put_at) >= *time_to_live_;
  }

  const std::uint64_t max_capacity_;
  const std::optional<std::chrono::seconds> time_to_live_;
  const Now now_;

  mutable std::mutex mutex_;
  // Most recently used first. The index's keys view the entries' own keys,
  // which list nodes never move.
  std::list<Entry> recency_;                                                   // guarded by mutex_
  std::unordered_map<std::string_view, typename std::list<Entry>::iterator> index_;  // guarded by mutex_
};

}  // namespace tarnwick::cache
