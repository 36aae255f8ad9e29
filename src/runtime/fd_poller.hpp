// The process's poller of descriptors waited on by stackful tasks: one epoll
// set and one thread of the runtime's own, started on first use, so that a
// task waiting for a socket or a pipe parks without its thread, as it does
// in every other wait of the kit. Private to the runtime.
//
// Each wait registers a duplicate of the caller's descriptor (close-on-exec)
// rather than the descriptor itself. epoll keys a registration on the pair
// of descriptor number and open file, and a file's registrations outlive a
// close of the number while a duplicate of it lives elsewhere (a child that
// inherited it): with the number itself, a second task waiting on the same
// descriptor would be refused (EEXIST), and a removal after the caller's
// number was closed and reused would hit another file's registration. The
// duplicate is the wait's alone, so its removal always finds its own, and,
// as with poll, the file stays open for the wait. Registrations are one-shot:
// a ready descriptor is reported once, not again and again until its task
// has run.
//
// A child of fork() has no poller thread: it forgets the parent's poller
// (the waits of the parent's tasks are not its own) and builds its own on
// first use.
//
// Thread safety: any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace tarnwick::runtime::detail {

class Parker;

// One task's wait for one descriptor, between its registration and its
// removal. REQUIRES: outlives its registration (FdPoller::remove returns
// only once the poller thread cannot touch it any more).
struct FdWaiter {
  explicit FdWaiter(Parker& parker) noexcept : parker(parker) {}
  Parker& parker;                   // unparked when the descriptor is ready
  std::atomic<bool> is_ready{false};  // set before the unpark
  int duplicate = -1;               // the wait's own descriptor, registered
  std::uint64_t key = 0;            // the registration's, in the poller's table
};

class FdPoller {
 public:
  // The process's poller, built (its thread started) on first use. Null
  // when it cannot be built (no descriptor, no thread): the caller waits on
  // its own thread instead.
  static FdPoller* instance() noexcept;

  // Registers `waiter` for `events` (EPOLLIN or EPOLLOUT; failures and
  // hang-ups are reported too) on a duplicate of `fd`. False, with nothing
  // registered, when the system refuses (no descriptor left, a descriptor
  // epoll cannot wait on).
  bool add(FdWaiter& waiter, int fd, std::uint32_t events) noexcept;
  // Removes the registration and closes the duplicate. Once it returns, the
  // poller thread neither reads nor unparks `waiter`.
  void remove(FdWaiter& waiter) noexcept;

  // The fork handlers (see fork.hpp).
  static void lock_for_fork() noexcept;
  static void unlock_after_fork(bool is_child) noexcept;

 private:
  explicit FdPoller(int epoll_fd) noexcept : epoll_fd_(epoll_fd) {}
  void run() noexcept;
  // Unparks the waiter registered under `key`, if it is still registered.
  void wake(std::uint64_t key) noexcept;

  const int epoll_fd_;
  std::mutex mutex_;
  // The registered waits by key: an event of a wait removed meanwhile finds
  // no entry and is dropped.
  std::unordered_map<std::uint64_t, FdWaiter*> waiters_;  // guarded by mutex_
  std::uint64_t next_key_ = 1;                           // guarded by mutex_
};

}  // namespace tarnwick::runtime::detail
