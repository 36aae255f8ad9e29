/*
 * Implements the progress cell as a versioned watch value plus a count of readers, shared by the
 * producer and its readers. Since each side owns the cell jointly, the last value outlives the
 * producer. A null cell pointer marks a moved-from object, which must neither close the cell nor
 * change the count.
 */
#include "tarnwick/observability/progress.hpp"

#include <atomic>
#include <utility>

#include "tarnwick/runtime/watch.hpp"

namespace tarnwick::observability {

namespace detail {

struct ProgressCell {
  explicit ProgressCell(core::BoxedJson initial) : value(std::move(initial)) {}
  runtime::Watch<core::BoxedJson> value;
  std::atomic<std::size_t> readers{0};
};

}  // namespace detail

Progress::Progress(core::BoxedJson initial) : cell_(std::make_shared<detail::ProgressCell>(std::move(initial))) {}
Progress::Progress(Progress&&) noexcept = default;

// Closes the old cell before letting go of it, or its waiting readers would never learn that their
// producer is gone.
Progress& Progress::operator=(Progress&& other) noexcept {
  if (this != &other) {
    if (cell_) cell_->value.close();
    cell_ = std::move(other.cell_);
  }
  return *this;
}

Progress::~Progress() {
  if (cell_) cell_->value.close();
}

void Progress::set(core::BoxedJson value) const { cell_->value.set(std::move(value)); }

core::BoxedJson Progress::snapshot() const { return cell_->value.get(); }

ProgressReader Progress::reader() const { return ProgressReader(cell_); }

std::size_t Progress::reader_count() const noexcept { return cell_->readers.load(std::memory_order_acquire); }

// seen_version_ reads through the member cell_, which is declared and so initialised first; the
// parameter is already empty by then.
ProgressReader::ProgressReader(std::shared_ptr<detail::ProgressCell> cell)
    : cell_(std::move(cell)), seen_version_(cell_->value.version()) {
  cell_->readers.fetch_add(1, std::memory_order_acq_rel);
}

// The count stays the same: the source's null cell_ makes its destructor skip the decrement.
ProgressReader::ProgressReader(ProgressReader&& other) noexcept
    : cell_(std::move(other.cell_)), seen_version_(other.seen_version_) {}

ProgressReader& ProgressReader::operator=(ProgressReader&& other) noexcept {
  if (this != &other) {
    if (cell_) cell_->readers.fetch_sub(1, std::memory_order_acq_rel);
    cell_ = std::move(other.cell_);
    seen_version_ = other.seen_version_;
  }
  return *this;
}

ProgressReader::~ProgressReader() {
  if (cell_) cell_->readers.fetch_sub(1, std::memory_order_acq_rel);
}

core::BoxedJson ProgressReader::snapshot() const { return cell_->value.get(); }

ProgressWait ProgressReader::wait_changed(runtime::Deadline deadline) {
  switch (cell_->value.changed(seen_version_, deadline)) {
    case runtime::RecvStatus::kValue:
      // Read after the wait returns, so writes landing in between collapse into this change: woken
      // by version 4 with 5 already set, the reader marks 5 as seen.
      seen_version_ = cell_->value.version();
      return ProgressWait::kChanged;
    case runtime::RecvStatus::kTimedOut:
      return ProgressWait::kTimedOut;
    default:
      return ProgressWait::kClosed;
  }
}

}  // namespace tarnwick::observability
