/*
 * Each run turns the inner tool's name and the arguments into a text key, looks it up under the
 * lock, and on a miss calls the inner tool unlocked before storing what it returned. The map finds
 * entries by key and the deque remembers the order of stores for eviction, so both are changed
 * under the same mutex.
 */
#include "tarnwick/tools/wrappers/cached_tool.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "tarnwick/core/json.hpp"

namespace tarnwick::tools::wrappers {

CachedTool::CachedTool(std::shared_ptr<core::Tool> inner, Clock::duration ttl, std::size_t max_entries,
                       std::shared_ptr<const core::Clock> clock)
    : inner_(std::move(inner)), clock_(std::move(clock)), ttl_(ttl), max_entries_(std::max<std::size_t>(max_entries, 1)) {}

CachedTool::Clock::duration CachedTool::ttl_of_seconds(std::uint64_t seconds) noexcept {
  constexpr auto kLongest = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count();
  // The comparison is unsigned, so huge values saturate before the signed cast. With 64-bit
  // nanosecond ticks the limit is 9223372036 seconds.
  if (seconds >= static_cast<std::uint64_t>(kLongest)) return Clock::duration::max();
  return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

std::size_t CachedTool::len() const {
  const std::lock_guard lock(mutex_);
  return entries_.size();
}

void CachedTool::clear() {
  const std::lock_guard lock(mutex_);
  order_.clear();
  entries_.clear();
}

CachedTool::Clock::time_point CachedTool::expiry_from(Clock::time_point start) const noexcept {
  // Subtracting first keeps start + ttl_ from overflowing: if the clock ended at 100, a start of
  // 30 and a ttl of 80 would give 80 > 70 and so the maximum.
  if (ttl_ > Clock::time_point::max() - start) return Clock::time_point::max();
  return start + ttl_;
}

core::Json CachedTool::do_run(core::Json arguments) { return std::move(*do_run_held(std::move(arguments)).value); }

core::HeldResult CachedTool::do_run_held(core::Json arguments) {
  std::string key = inner_->name();
  key.push_back('\0');
  core::write_json(key, arguments);  // members in key order: the canonical text
  // Read before the inner call, so the call's own time counts against the ttl: a 4 s call under a
  // 10 s ttl leaves 6 s of use.
  const Clock::time_point start = clock_->steady_now();
  std::shared_ptr<const core::Json> hit;
  {
    const std::lock_guard lock(mutex_);
    const auto found = entries_.find(key);
    if (found != entries_.end()) {
      if (start < found->second.expiry) {
        hit = found->second.result;
      } else {
        entries_.erase(found);
        std::erase(order_, key);
      }
    }
  }
  // The shared pointer keeps the result alive if another thread evicts the entry now, so the JSON
  // is copied without holding the lock.
  if (hit) return core::HeldResult{*hit, {}};
  core::HeldResult result = inner_->run_held(std::move(arguments));
  store(key, *result.value, start);
  return result;
}

void CachedTool::store(const std::string& key, core::Json result, Clock::time_point start) {
  auto stored = std::make_shared<const core::Json>(std::move(result));
  const Clock::time_point now = clock_->steady_now();
  const std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& entry) { return entry.second.expiry <= now; });
  // Keys of swept entries must go too, or the loop below would pop keys that free no room.
  std::erase_if(order_, [&](const std::string& stored_key) { return !entries_.contains(stored_key); });
  // Stops one below the limit to leave room for the new entry: with a limit of 2 and two live
  // entries, the front key goes.
  while (entries_.size() >= max_entries_ && !order_.empty()) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
  entries_.insert_or_assign(key, Entry{std::move(stored), expiry_from(start)});
  order_.push_back(key);
}

}  // namespace tarnwick::tools::wrappers
