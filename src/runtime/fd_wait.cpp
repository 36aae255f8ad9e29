#include "tarnwick/runtime/fd_wait.hpp"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <system_error>

#include "fd_poller.hpp"
#include "parker.hpp"
#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/runtime.hpp"

namespace tarnwick::runtime {

WakeDescriptor::WakeDescriptor() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

WakeDescriptor::~WakeDescriptor() { ::close(fd_); }

void WakeDescriptor::wake() const noexcept {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(fd_, &one, sizeof one);
}

void WakeDescriptor::clear() const noexcept {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t read = ::read(fd_, &count, sizeof count);
}

namespace {

// Milliseconds for poll until `until`, rounded up so that the wait never
// ends just short of it; -1 for never.
int poll_timeout(Clock::time_point until) {
  if (until == Clock::time_point::max()) return -1;
  const auto left = until - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<decltype(milliseconds)>(milliseconds, 1 << 30));
}

short poll_events(FdEvent event) { return static_cast<short>(event == FdEvent::kReadable ? POLLIN : POLLOUT); }

// Whether a wait would end at once: the descriptor is ready, failed or hung
// up on, or is one that poll reports so whatever it waits for (a regular
// file; a descriptor that is not open).
bool is_ready_now(int fd, FdEvent event) {
  pollfd entry{fd, poll_events(event), 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, 0);
    if (ready >= 0) return ready > 0;
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
  }
}

// The wait of a stackful task whose waits leave its thread: the process's
// poller watches the descriptor and the task parks as in any wait of the
// kit, woken by the poller, its deadline or its token. nullopt, with
// nothing waited, when the poller cannot take the wait (no poller, no
// descriptor to spare): the task then waits on its thread.
std::optional<bool> wait_parked(int fd, FdEvent event, Deadline deadline, const CancelToken& token) {
  detail::FdPoller* const poller = detail::FdPoller::instance();
  if (poller == nullptr) return std::nullopt;
  detail::FdWaiter waiter(detail::Parker::current());
  if (!poller->add(waiter, fd, event == FdEvent::kReadable ? EPOLLIN : EPOLLOUT)) return std::nullopt;
  struct Registration {
    detail::FdPoller& poller;
    detail::FdWaiter& waiter;
    ~Registration() { poller.remove(waiter); }
  } const registration{*poller, waiter};
  // After the registration: the callback is gone before the waiter is.
  std::optional<CancelCallback> on_cancel;
  if (token.can_be_cancelled()) on_cancel.emplace(token, [&waiter] { waiter.parker.unpark(); });
  for (;;) {
    if (waiter.is_ready.load(std::memory_order_acquire)) return true;
    if (token.is_cancelled()) throw Cancelled(token.reason());
    if (deadline.has_passed()) return false;
    waiter.parker.park_until(deadline);
  }
}

// The wait of any other caller: a poll on its own thread, beside a wake
// descriptor for its token, and ticks of the thread's ticker between.
bool wait_on_thread(int fd, FdEvent event, Deadline deadline, const CancelToken& token) {
  BlockingRegion blocking(BlockingRegion::Kind::kWaitOnly);
  std::optional<WakeDescriptor> wake;
  std::optional<CancelCallback> on_cancel;
  if (token.can_be_cancelled()) {
    wake.emplace();
    on_cancel.emplace(token, [&wake] { wake->wake(); });
  }
  WaitTicker* const ticker = WaitTicker::current();
  Clock::time_point next_tick = ticker != nullptr ? ticker->tick_if_due() : Clock::time_point::max();
  pollfd entries[2] = {{fd, poll_events(event), 0}, {wake ? wake->fd() : -1, POLLIN, 0}};
  const nfds_t entry_count = wake ? 2 : 1;
  for (;;) {
    if (token.is_cancelled()) break;
    const int ready = ::poll(entries, entry_count, poll_timeout(std::min(deadline.time_point(), next_tick)));
    if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
    if (ready > 0 && entries[0].revents != 0) return true;
    if (token.is_cancelled()) break;
    if (deadline.has_passed()) return false;
    // A tick may cancel the token (a signal handler that raised): the loop
    // then ends at its top.
    if (ticker != nullptr && Clock::now() >= next_tick) next_tick = ticker->tick_if_due();
  }
  // The callback may still be running: it goes before the descriptor.
  on_cancel.reset();
  throw Cancelled(token.reason());
}

}  // namespace

bool wait_fd(int fd, FdEvent event, Deadline deadline) {
  const CancelToken& token = current_cancel_token();
  token.throw_if_cancelled();
  if (waits_leave_thread()) {
    // A descriptor that is ready already costs no registration.
    if (is_ready_now(fd, event)) return true;
    if (const std::optional<bool> parked = wait_parked(fd, event, deadline, token)) return *parked;
  }
  return wait_on_thread(fd, event, deadline, token);
}

}  // namespace tarnwick::runtime
