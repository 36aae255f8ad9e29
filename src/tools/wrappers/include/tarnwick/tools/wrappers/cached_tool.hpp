// A tool that answers repeated calls with identical arguments from memory
// for a fixed time, without calling the tool it wraps. It shows the inner
// tool's schema unchanged. For lookups whose answers change slowly (search,
// database queries), never for tools with side effects or varying results.
//
// Key: the inner tool's name (asked at each call), a NUL byte, and the
// compact JSON text of the arguments with object members sorted by key, so
// {"a":1,"b":2} and {"b":2,"a":1} share an entry while 1 and 1.0 do not.
// Capacity is enforced when a result is stored: expired entries are swept,
// then the entries stored longest ago (whatever their hits since) go until
// there is room. Failures of the inner tool pass through and are not stored.
//
// Thread safety: runs may proceed at once; the cache is one record behind
// one lock, never held while the inner tool runs. Two concurrent misses of
// one key both call the inner tool; the later store wins.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "tarnwick/core/clock.hpp"
#include "tarnwick/core/tool.hpp"

namespace tarnwick::tools::wrappers {

class CachedTool final : public core::Tool {
 public:
  using Clock = std::chrono::steady_clock;

  // `max_entries` 0 is taken as 1. A `ttl` whose expiry the clock cannot
  // represent saturates: such entries never expire. Expiry reads the
  // monotonic time of `clock`.
  CachedTool(std::shared_ptr<core::Tool> inner, Clock::duration ttl, std::size_t max_entries,
             std::shared_ptr<const core::Clock> clock = core::system_clock());

  // `seconds` as a ttl, saturated at the largest duration.
  static Clock::duration ttl_of_seconds(std::uint64_t seconds) noexcept;

  core::ToolSchema schema() const override { return inner_->schema(); }

  // Entries held, expired ones not swept yet included.
  std::size_t len() const;
  void clear();

 private:
  struct Entry {
    std::shared_ptr<const core::Json> result;  // copied out after the lock
    Clock::time_point expiry;
  };

  core::Json do_run(core::Json arguments) override;
  // A stored result holds nothing; a fresh one keeps the inner result's hold.
  core::HeldResult do_run_held(core::Json arguments) override;
  Clock::time_point expiry_from(Clock::time_point start) const noexcept;
  void store(const std::string& key, core::Json result, Clock::time_point start);

  const std::shared_ptr<core::Tool> inner_;
  const std::shared_ptr<const core::Clock> clock_;
  const Clock::duration ttl_;
  const std::size_t max_entries_;
  mutable std::mutex mutex_;
  std::deque<std::string> order_;                       // GUARDED_BY(mutex_), oldest store first
  std::unordered_map<std::string, Entry> entries_;      // GUARDED_BY(mutex_)
};

}  // namespace tarnwick::tools::wrappers
