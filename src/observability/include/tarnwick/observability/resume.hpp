// The resume registry pairs paused work with a value that arrives later from
// outside. A worker registers a thread id and waits on the returned
// ResumeFuture; an outside event resumes the same id with a JSON value, which
// the worker's wait returns. Each id is pending at most once at a time;
// cancel releases the waiter with no value, as does dropping the registry.
//
//   ResumeRegistry registry;
//   ResumeFuture approval = registry.register_id("t-1");
//   // elsewhere: registry.resume("t-1", Json{{"approve", true}});
//   std::optional<core::BoxedJson> value = approval.await_resume();
//
// Thread-safety: copies of a registry share its map; any thread may use
// them. A future is waited on by one thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick/core/json.hpp"
#include "tarnwick/runtime/future.hpp"

namespace tarnwick::observability {

// The receiving end of one registration. Move-only.
class ResumeFuture {
 public:
  explicit ResumeFuture(runtime::Future<core::BoxedJson> future) noexcept : future_(std::move(future)) {}

  // Waits until the value arrives or the registration ends without one
  // (true), or the deadline passes (false). Throws runtime::Cancelled.
  bool wait(runtime::Deadline deadline = runtime::Deadline::never());
  // Waits, then the value, or nullopt when the registration was cancelled or
  // dropped. Never fails otherwise. REQUIRES: called once.
  std::optional<core::BoxedJson> await_resume();

 private:
  runtime::Future<core::BoxedJson> future_;
};

// A shared handle: the operations change the shared map, not the handle.
class ResumeRegistry {
 public:
  ResumeRegistry();

  // Makes `thread_id` pending. Throws core::Error (Other) "thread `{id}` is
  // already pending a resume", or "resume registry poisoned".
  ResumeFuture register_id(const std::string& thread_id) const;
  // Delivers `value` to the pending `thread_id` and ends its registration;
  // succeeds also when its waiter has gone (the value is dropped). Throws
  // core::Error (Other) "no pending resume for `{id}`", or "resume registry
  // poisoned".
  void resume(const std::string& thread_id, core::BoxedJson value) const;
  // Ends the registration of `thread_id` without a value; false when it was
  // not pending (or the registry is poisoned).
  bool cancel(const std::string& thread_id) const;
  // The pending ids in no defined order (empty when poisoned).
  std::vector<std::string> pending_ids() const;
  // The pending registrations, those whose waiter has gone included (0 when
  // poisoned).
  std::size_t pending_count() const;

  // Marks the registry as if an operation had failed while holding its lock.
  void TEST_poison();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarnwick::observability
