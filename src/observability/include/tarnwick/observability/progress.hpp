// A progress cell: one current JSON value that a producer overwrites and any
// number of readers read or wait on. A latest-value cell, not a queue: rapid
// writes collapse, and a waiting reader learns only that the value changed
// since it last looked.
//
//   Progress progress(Json{{"done", 0}});
//   ProgressReader reader = progress.reader();
//   progress.set(Json{{"done", 5}});
//   reader.wait_changed();                        // kChanged at once
//
// The cell closes when its Progress goes; readers then get kClosed once
// they have seen every change, and still read the last value.
//
// Thread-safety: Progress may be used from any thread; a reader by one
// thread at a time (each waiting thread uses its own reader).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "tarnwick/core/json.hpp"
#include "tarnwick/runtime/wait.hpp"

namespace tarnwick::observability {

class ProgressReader;

namespace detail {
struct ProgressCell;
}

// The producer side. Move-only; destroying it closes the cell.
class Progress {
 public:
  // A cell holding `initial` at version 0.
  explicit Progress(core::BoxedJson initial);
  Progress(Progress&&) noexcept;
  Progress& operator=(Progress&&) noexcept;
  ~Progress();

  // Stores `value`, advances the version and wakes every waiting reader, also
  // when the value equals the current one.
  void set(core::BoxedJson value) const;
  // A copy of the current value.
  core::BoxedJson snapshot() const;
  // A reader that has seen the current version.
  ProgressReader reader() const;
  // The readers alive now.
  std::size_t reader_count() const noexcept;

 private:
  std::shared_ptr<detail::ProgressCell> cell_;  // null once moved from
};

enum class ProgressWait { kChanged, kClosed, kTimedOut };

// A reader of one cell: keeps it alive and remembers the version it saw.
// Move-only; counts toward reader_count() until destroyed.
class ProgressReader {
 public:
  ProgressReader(ProgressReader&&) noexcept;
  ProgressReader& operator=(ProgressReader&&) noexcept;
  ~ProgressReader();

  // A copy of the current value; does not mark it seen.
  core::BoxedJson snapshot() const;
  // kChanged (marking the current version seen) as soon as the version
  // differs from the one seen, at once if it already does; else kClosed once
  // the producer is gone; else kTimedOut when the deadline passes. Throws
  // runtime::Cancelled, as every wait of the kit.
  ProgressWait wait_changed(runtime::Deadline deadline = runtime::Deadline::never());

 private:
  friend class Progress;
  explicit ProgressReader(std::shared_ptr<detail::ProgressCell> cell);
  std::shared_ptr<detail::ProgressCell> cell_;  // null once moved from
  std::uint64_t seen_version_ = 0;
};

}  // namespace tarnwick::observability
