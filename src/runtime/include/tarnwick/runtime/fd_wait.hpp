// Waiting for a file descriptor: the one way the system blocks on a socket
// or pipe of its own (a Redis connection, a child process's pipes), so that
// such a wait behaves like every other wait of the kit (wait.hpp): it
// observes the current cancel token, ambient deadline included, runs the
// thread's WaitTicker (a Python main thread's signal check) and counts as
// blocked on a runtime worker. A stackful task whose waits leave its thread
// (runtime.hpp, waits_leave_thread) parks instead, as in the kit's other
// waits: the runtime's poller thread watches the descriptor for it, so
// thousands of such waits hold no thread.
//
//   while (!wait_fd(fd, FdEvent::kReadable, deadline)) throw MyTimeout();
//
// Thread safety: any thread; each call waits on its own.
#pragma once

#include "tarnwick/runtime/wait.hpp"

namespace tarnwick::runtime {

// What to wait for. The descriptor counts as ready too when it failed or was
// hung up on: the next read or write finds out which.
enum class FdEvent { kReadable, kWritable };

// Waits until `fd` is ready for `event` and returns true, or returns false
// once `deadline` has passed. Throws Cancelled when the current token is
// cancelled first (an expired ambient deadline included), std::system_error
// when the system refuses the wait (a bad descriptor, no memory).
// REQUIRES: `fd` stays open until the call returns (as for poll: closing it
// meanwhile does not end the wait, which holds the file open).
bool wait_fd(int fd, FdEvent event, Deadline deadline = Deadline::never());

// A descriptor that wake() makes readable (an eventfd, close-on-exec and
// non-blocking), so that one poll sees a cancellation beside its own
// descriptor: a cancel callback calls wake(), which is async-signal-safe and
// takes no lock. Made per wait that can be cancelled: such waits are network
// round trips, next to which an eventfd costs nothing. Throws
// std::system_error when the system gives no descriptor.
class WakeDescriptor {
 public:
  WakeDescriptor();
  ~WakeDescriptor();
  WakeDescriptor(const WakeDescriptor&) = delete;
  WakeDescriptor& operator=(const WakeDescriptor&) = delete;

  int fd() const noexcept { return fd_; }
  void wake() const noexcept;
  // Makes the descriptor unreadable again after wake(), for a descriptor
  // that serves many waits. Any thread.
  void clear() const noexcept;

 private:
  int fd_;
};

}  // namespace tarnwick::runtime
