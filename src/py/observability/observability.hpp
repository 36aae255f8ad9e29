// The classes and functions of `tarnwick.observability`: CostTracker and
// default_prices (the price table and the tracker that instrumented chat
// objects feed), Progress and ProgressObserver (a latest-value cell across
// threads), ShutdownSignal (one event, many waiters) and ResumeRegistry with
// the ResumeFuture its register returns (paused work resumed with a value).
//
// The waits (ShutdownSignal.wait, ProgressObserver.wait_changed,
// ResumeFuture.await_resume) release the interpreter lock; on the main
// thread they let Python's signal handlers run meanwhile (interruptible_wait.hpp).
//
// REQUIRES: the interpreter lock for everything here, as for every bound class.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "binding/bind.hpp"
#include "tarnwick/observability/cost_tracker.hpp"
#include "tarnwick/observability/progress.hpp"
#include "tarnwick/observability/resume.hpp"
#include "tarnwick/observability/shutdown.hpp"

namespace tarnwick::py {

class ClassDef;

inline constexpr const char kObservabilityModule[] = "tarnwick.observability";

class CostTracker {
 public:
  explicit CostTracker(std::shared_ptr<observability::CostTracker> tracker) : tracker_(std::move(tracker)) {}
  static const ClassDef& definition();
  static CostTracker create(Dict prices);

  double usd() const;
  void reset() const;
  Object snapshot() const;
  std::string repr() const;

  // A pickle's content: the totals (calls, prompt tokens, completion tokens,
  // the numbers whose exact sum the USD total is), then each model's.
  using SavedTotals = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::vector<double>>;
  using Content = std::pair<SavedTotals, std::map<std::string, SavedTotals>>;
  Content content() const;
  void restore(Content content);

  // The tracker the chat classes' instrument subscribes.
  const std::shared_ptr<observability::CostTracker>& native() const noexcept { return tracker_; }

 private:
  std::shared_ptr<observability::CostTracker> tracker_;
};

extern const FunctionEntry kDefaultPrices;

class ProgressObserver {
 public:
  explicit ProgressObserver(observability::ProgressReader reader);
  static const ClassDef& definition();

  Object snapshot() const;
  bool wait_changed() const;
  std::string repr() const { return "ProgressObserver()"; }

  // The reader behind a mutex; absent while a wait_changed borrows it.
  struct Slot;

 private:
  std::shared_ptr<Slot> slot_;
};

class Progress {
 public:
  explicit Progress(observability::Progress cell) : cell_(std::move(cell)) {}
  static const ClassDef& definition();
  static Progress create(Object initial);

  void set(Object value) const;
  Object snapshot() const;
  ProgressObserver observer() const;
  std::size_t observer_count() const;
  std::string repr() const;

 private:
  observability::Progress cell_;
};

class ShutdownSignal {
 public:
  static const ClassDef& definition();
  static ShutdownSignal create() { return ShutdownSignal(); }

  void signal() const;
  void wait() const;
  bool is_signaled() const;
  std::string repr() const;

 private:
  observability::ShutdownSignal state_;
};

class ResumeFuture {
 public:
  explicit ResumeFuture(observability::ResumeFuture future);
  static const ClassDef& definition();

  Object await_resume() const;
  std::string repr() const { return "ResumeFuture()"; }

  // The receiving end behind a mutex; absent once await_resume took it.
  struct Slot;

 private:
  std::shared_ptr<Slot> slot_;
};

class ResumeRegistry {
 public:
  static const ClassDef& definition();
  static ResumeRegistry create() { return ResumeRegistry(); }

  ResumeFuture register_id(std::string thread_id) const;
  void resume(std::string thread_id, Object value) const;
  bool cancel(std::string thread_id) const;
  std::vector<std::string> pending_ids() const;
  std::size_t pending_count() const;
  std::string repr() const;

 private:
  observability::ResumeRegistry registry_;
};

}  // namespace tarnwick::py
