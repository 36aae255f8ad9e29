#include "tarnwick/runtime/fd_wait.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <system_error>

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

}  // namespace

bool wait_fd(int fd, FdEvent event, Deadline deadline) {
  const CancelToken& token = current_cancel_token();
  token.throw_if_cancelled();
  BlockingRegion blocking(BlockingRegion::Kind::kWaitOnly);
  std::optional<WakeDescriptor> wake;
  std::optional<CancelCallback> on_cancel;
  if (token.can_be_cancelled()) {
    wake.emplace();
    on_cancel.emplace(token, [&wake] { wake->wake(); });
  }
  WaitTicker* const ticker = WaitTicker::current();
  Clock::time_point next_tick = ticker != nullptr ? ticker->tick_if_due() : Clock::time_point::max();
  pollfd entries[2] = {{fd, static_cast<short>(event == FdEvent::kReadable ? POLLIN : POLLOUT), 0},
                       {wake ? wake->fd() : -1, POLLIN, 0}};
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

}  // namespace tarnwick::runtime
