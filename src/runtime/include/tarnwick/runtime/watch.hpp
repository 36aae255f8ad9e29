// A watch cell: one current value that any thread may replace, and waits for
// it to change. Readers see the latest value, not every value; each value has
// a version (0 for the initial one, +1 per set) so a reader can wait for a
// newer one without missing a change.
//
//   Watch<Progress> progress(Progress{});
//   auto seen = progress.version();
//   while (progress.changed(seen) == RecvStatus::kValue) { seen = progress.version(); show(progress.get()); }
//
// Thread-safety: copies share the cell; any thread may use them. Waits follow
// the rules of wait.hpp.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/wait.hpp"

namespace tarnwick::runtime {

namespace detail {
template <class T>
class WatchState;
}

template <class T>
class Watch {
 public:
  explicit Watch(T initial);

  // Replaces the value, increments the version and wakes every waiter.
  // Does nothing once closed.
  void set(T value);
  // Calls `change(T&)` under the cell's lock, then publishes as set() does.
  template <class F>
  void update(F&& change);
  // A copy of the current value.
  T get() const;
  // The current value with its version, read together.
  std::pair<T, std::uint64_t> get_with_version() const;
  std::uint64_t version() const noexcept;

  // Waits until the version differs from `seen_version` (kValue), the cell
  // is closed without a newer value (kClosed), or the deadline passes
  // (kTimedOut). Throws Cancelled.
  RecvStatus changed(std::uint64_t seen_version, Deadline deadline = Deadline::never());
  RecvStatus changed(std::uint64_t seen_version, Deadline deadline, const CancelToken& token);

  // Ends every wait with kClosed; the last value stays readable.
  void close() noexcept;
  bool is_closed() const noexcept;

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
};

}  // namespace tarnwick::runtime

#include "tarnwick/runtime/watch-inl.hpp"
