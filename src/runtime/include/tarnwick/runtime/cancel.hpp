// Cancellation for blocking code. A CancelToken is shared by a piece of work
// and whoever may stop it; any thread may cancel it, any number of threads may
// observe it. Tokens form a tree: cancelling a token cancels its children (and
// theirs), never its parent.
//
// Cancellation is ambient: every thread has a current token (never cancelled
// unless a CancelScope installed one), every wait of the kit observes it, and
// spawn() gives each task a child of the spawner's current token. So a timeout
// is a CancelScope with a deadline around ordinary blocking code, and a race
// cancels the losers' tokens: the losers' sleeps, receives and transfers wake at
// once and throw Cancelled.
//
//   CancelScope scope(Deadline::after(std::chrono::seconds(5)));
//   auto reply = transport.send(request);   // throws Cancelled after 5 s
//
// Callbacks (CancelCallback) let code that does not block in the kit (an HTTP
// reactor, a child process) stop its own work promptly.
#pragma once

#include <exception>
#include <functional>
#include <memory>

#include "tarnwick/runtime/wait.hpp"

namespace tarnwick::runtime {

namespace detail {
class CancelState;
struct CancelHook;
struct TokenAccess;
}  // namespace detail

enum class CancelReason {
  kNotCancelled,
  kCancelled,         // cancel() was called on the token or an ancestor
  kDeadlineExceeded,  // the token's (or an ancestor's) deadline passed
};

// Thrown by a wait whose token was cancelled, and by throw_if_cancelled().
// Higher layers map it to their own error (the core error's "cancelled" or
// "request timed out").
class Cancelled : public std::exception {
 public:
  explicit Cancelled(CancelReason reason = CancelReason::kCancelled) noexcept : reason_(reason) {}
  CancelReason reason() const noexcept { return reason_; }
  // "cancelled", or "deadline exceeded" for kDeadlineExceeded.
  const char* what() const noexcept override;

 private:
  CancelReason reason_;
};

// A handle to one cancellation state; copies share it. Thread-safe.
class CancelToken {
 public:
  // A new root token: cancelled only by cancel() on it (or a copy).
  CancelToken();
  // The inert token: never cancelled, cancel() does nothing, holds nothing.
  // It is the current token of threads without a CancelScope.
  static CancelToken never() noexcept;

  // A new token cancelled with this one (with the same reason) or on its own.
  // The child of the inert token is a new root token.
  CancelToken child() const;
  // The same, also cancelled with reason kDeadlineExceeded when `deadline`
  // passes (the runtime's timer fires it, so blocked work wakes on time).
  CancelToken child(Deadline deadline) const;

  // Cancels this token and all its descendants with reason kCancelled and runs
  // their callbacks on this thread. Idempotent: the first reason stays.
  void cancel() const noexcept;

  bool is_cancelled() const noexcept;
  CancelReason reason() const noexcept;
  // The earliest deadline of this token and its ancestors; never if none.
  Deadline deadline() const noexcept;
  // False only for the inert token.
  bool can_be_cancelled() const noexcept { return state_ != nullptr; }
  // Whether this token is `ancestor` or one of its descendants (so that
  // cancelling `ancestor` cancels it). False when either is the inert token.
  bool descends_from(const CancelToken& ancestor) const noexcept;
  // Throws Cancelled with this token's reason when it is cancelled.
  void throw_if_cancelled() const;

  // Copies of one token compare equal.
  friend bool operator==(const CancelToken& left, const CancelToken& right) noexcept {
    return left.state_ == right.state_;
  }

 private:
  friend class CancelCallback;
  friend struct detail::TokenAccess;
  explicit CancelToken(std::shared_ptr<detail::CancelState> state) noexcept : state_(std::move(state)) {}
  std::shared_ptr<detail::CancelState> state_;
};

// Runs a callback once when a token is cancelled: on the cancelling thread, or
// at once on this thread when the token is already cancelled. The callback
// must not throw and should be short (wake something up, abort a transfer).
// Destroying the registration guarantees the callback is not running and will
// not run, except when the destructor runs inside the callback itself.
class CancelCallback {
 public:
  CancelCallback(const CancelToken& token, std::function<void()> callback);
  ~CancelCallback();
  CancelCallback(const CancelCallback&) = delete;
  CancelCallback& operator=(const CancelCallback&) = delete;

 private:
  std::unique_ptr<detail::CancelHook> hook_;
};

// The calling thread's current token: the innermost CancelScope's, or the
// inert token. Valid until that scope ends.
const CancelToken& current_cancel_token() noexcept;

// Installs a token as the calling thread's current token until the scope ends.
// REQUIRES: destroyed on the thread that created it, innermost first.
class CancelScope {
 public:
  // Installs a child of the current token: cancelling this scope stops the
  // work inside it, cancelling the outer token stops it too.
  CancelScope();
  // Installs a child of the current token with a deadline: a timeout around
  // the blocking code inside the scope.
  explicit CancelScope(Deadline deadline);
  // Installs `token` itself (e.g. a task's own token, a race entrant's token).
  explicit CancelScope(CancelToken token);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

  const CancelToken& token() const noexcept { return token_; }
  void cancel() const noexcept { token_.cancel(); }

 private:
  CancelToken token_;
  const CancelToken* previous_;  // the outer scope's token_; null outside every scope
};

}  // namespace tarnwick::runtime
