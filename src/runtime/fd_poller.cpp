#include "fd_poller.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>

#include "parker.hpp"
#include "tarnwick/runtime/fork.hpp"
#include "tarnwick/runtime/thread_name.hpp"

namespace tarnwick::runtime::detail {

namespace {

// Events taken from the set per system call: a burst of ready descriptors
// larger than this is taken in several.
constexpr int kEventBatch = 128;

std::atomic<FdPoller*> poller_instance{nullptr};
std::mutex* const poller_build_mutex = new std::mutex();  // never freed: used after fork

[[maybe_unused]] const bool poller_fork_handlers_registered =
    register_fork_handlers(ForkStage::kFdPoller, {[] { FdPoller::lock_for_fork(); },
                                                  [] { FdPoller::unlock_after_fork(false); },
                                                  [] { FdPoller::unlock_after_fork(true); }});

}  // namespace

FdPoller* FdPoller::instance() noexcept {
  FdPoller* poller = poller_instance.load(std::memory_order_acquire);
  if (poller != nullptr) return poller;
  std::lock_guard lock(*poller_build_mutex);
  poller = poller_instance.load(std::memory_order_relaxed);
  if (poller != nullptr) return poller;
  const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd < 0) return nullptr;
  // Never destroyed: its thread runs for the life of the process, and a
  // task may be parked on it during static destruction.
  std::unique_ptr<FdPoller> built(new FdPoller(epoll_fd));
  try {
    std::thread thread([poller = built.get()] { poller->run(); });
    set_thread_name(thread, "tarnwick-rt");
    thread.detach();
  } catch (const std::system_error&) {
    ::close(epoll_fd);
    return nullptr;  // the next wait tries again
  }
  poller = built.release();
  poller_instance.store(poller, std::memory_order_release);
  return poller;
}

bool FdPoller::add(FdWaiter& waiter, int fd, std::uint32_t events) noexcept {
  waiter.duplicate = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (waiter.duplicate < 0) return false;
  {
    // In the table before the set: the event may come at once.
    std::lock_guard lock(mutex_);
    waiter.key = next_key_++;
    waiters_.emplace(waiter.key, &waiter);
  }
  epoll_event event{};
  event.events = events | EPOLLONESHOT;
  event.data.u64 = waiter.key;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, waiter.duplicate, &event) == 0) return true;
  {
    std::lock_guard lock(mutex_);
    waiters_.erase(waiter.key);
  }
  ::close(waiter.duplicate);
  waiter.duplicate = -1;
  return false;
}

void FdPoller::remove(FdWaiter& waiter) noexcept {
  // The duplicate is ours, so this finds our registration, whatever became
  // of the caller's descriptor. An event taken from the set before it is
  // dropped below for want of an entry.
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, waiter.duplicate, nullptr);
  ::close(waiter.duplicate);
  waiter.duplicate = -1;
  std::lock_guard lock(mutex_);
  waiters_.erase(waiter.key);
}

void FdPoller::wake(std::uint64_t key) noexcept {
  // Under the mutex: the waiter cannot be removed, and so cannot return and
  // take its parker with it, before the unpark is done.
  std::lock_guard lock(mutex_);
  const auto found = waiters_.find(key);
  if (found == waiters_.end()) return;
  found->second->is_ready.store(true, std::memory_order_release);
  found->second->parker.unpark();
}

void FdPoller::run() noexcept {
  epoll_event events[kEventBatch];
  for (;;) {
    const int count = ::epoll_wait(epoll_fd_, events, kEventBatch, -1);
    // EINTR (a signal this thread took) is the only failure a valid set
    // and buffer can see.
    for (int index = 0; index < count; ++index) wake(events[index].data.u64);
  }
}

void FdPoller::lock_for_fork() noexcept { poller_build_mutex->lock(); }

void FdPoller::unlock_after_fork(bool is_child) noexcept {
  if (is_child) {
    // The parent's set and table stay with the parent: the set is shared
    // with it through the inherited descriptor, and the table holds waits
    // of threads the child does not have. The object is left as it is (its
    // mutex may have been held by the parent's poller thread).
    if (FdPoller* poller = poller_instance.exchange(nullptr, std::memory_order_relaxed)) ::close(poller->epoll_fd_);
  }
  poller_build_mutex->unlock();
}

}  // namespace tarnwick::runtime::detail
