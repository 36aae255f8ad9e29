#include "tarnwick/observability/resume.hpp"

#include <exception>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "tarnwick/core/error.hpp"

namespace tarnwick::observability {

struct ResumeRegistry::State {
  mutable std::mutex mutex;
  // Set when an operation failed half-way while holding the lock: the map
  // may be inconsistent, so nothing touches it again.
  bool is_poisoned = false;                                               // guarded by mutex
  std::unordered_map<std::string, runtime::Promise<core::BoxedJson>> pending;  // guarded by mutex
};

namespace {

// Holds the registry's lock; an exception that leaves its scope poisons the
// registry.
class PoisoningLock {
 public:
  explicit PoisoningLock(ResumeRegistry::State& state)
      : state_(state), lock_(state.mutex), exceptions_(std::uncaught_exceptions()) {}
  ~PoisoningLock() {
    if (std::uncaught_exceptions() > exceptions_) state_.is_poisoned = true;
  }
  PoisoningLock(const PoisoningLock&) = delete;
  PoisoningLock& operator=(const PoisoningLock&) = delete;

  bool is_poisoned() const noexcept { return state_.is_poisoned; }

 private:
  ResumeRegistry::State& state_;
  std::lock_guard<std::mutex> lock_;
  int exceptions_;
};

core::Error poisoned() { return core::Error::other("resume registry poisoned"); }

}  // namespace

bool ResumeFuture::wait(runtime::Deadline deadline) { return future_.wait(deadline); }

std::optional<core::BoxedJson> ResumeFuture::await_resume() {
  runtime::Outcome<core::BoxedJson> outcome = future_.outcome();
  if (!outcome.has_value()) return std::nullopt;  // the promise went without a value
  return std::move(outcome).value();
}

ResumeRegistry::ResumeRegistry() : state_(std::make_shared<State>()) {}

ResumeFuture ResumeRegistry::register_id(const std::string& thread_id) const {
  // The expected failures are thrown after the lock is released: only an
  // unexpected one (out of memory half-way) poisons the registry.
  bool is_poisoned = false;
  bool is_pending = false;
  std::optional<runtime::Future<core::BoxedJson>> future;
  {
    PoisoningLock lock(*state_);
    is_poisoned = lock.is_poisoned();
    is_pending = !is_poisoned && state_->pending.contains(thread_id);
    if (!is_poisoned && !is_pending) {
      runtime::Promise<core::BoxedJson> promise;
      future.emplace(promise.future());
      state_->pending.emplace(thread_id, std::move(promise));
    }
  }
  if (is_poisoned) throw poisoned();
  if (is_pending) throw core::Error::other("thread `" + thread_id + "` is already pending a resume");
  return ResumeFuture(std::move(*future));
}

void ResumeRegistry::resume(const std::string& thread_id, core::BoxedJson value) const {
  bool is_poisoned = false;
  bool is_found = false;
  {
    PoisoningLock lock(*state_);
    is_poisoned = lock.is_poisoned();
    if (!is_poisoned) {
      auto entry = state_->pending.find(thread_id);
      is_found = entry != state_->pending.end();
      if (is_found) {
        runtime::Promise<core::BoxedJson> promise = std::move(entry->second);
        state_->pending.erase(entry);
        promise.set_value(std::move(value));
      }
    }
  }
  if (is_poisoned) throw poisoned();
  if (!is_found) throw core::Error::other("no pending resume for `" + thread_id + "`");
}

bool ResumeRegistry::cancel(const std::string& thread_id) const {
  runtime::Promise<core::BoxedJson> dropped;
  {
    PoisoningLock lock(*state_);
    if (lock.is_poisoned()) return false;
    auto entry = state_->pending.find(thread_id);
    if (entry == state_->pending.end()) return false;
    dropped = std::move(entry->second);
    state_->pending.erase(entry);
  }
  return true;  // `dropped` breaks its promise here: the waiter gets no value
}

std::vector<std::string> ResumeRegistry::pending_ids() const {
  std::lock_guard lock(state_->mutex);
  if (state_->is_poisoned) return {};
  std::vector<std::string> ids;
  ids.reserve(state_->pending.size());
  for (const auto& entry : state_->pending) ids.push_back(entry.first);
  return ids;
}

std::size_t ResumeRegistry::pending_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->is_poisoned ? 0 : state_->pending.size();
}

void ResumeRegistry::TEST_poison() {
  std::lock_guard lock(state_->mutex);
  state_->is_poisoned = true;
}

}  // namespace tarnwick::observability
