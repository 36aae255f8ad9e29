#include "socket_set.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "tarnwick/http/client.hpp"

namespace tarnwick::http::detail {

SocketSet::SocketSet() : epoll_fd_(::epoll_create1(EPOLL_CLOEXEC)) {
  if (epoll_fd_ < 0) throw TransportError(fmt::format("epoll_create1 failed: {}", std::strerror(errno)));
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = wake_.fd();
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_.fd(), &event) != 0) {
    const int error = errno;
    ::close(epoll_fd_);
    throw TransportError(fmt::format("epoll_ctl failed: {}", std::strerror(error)));
  }
  ready_.reserve(kMaxEvents);
}

SocketSet::~SocketSet() { ::close(epoll_fd_); }

void SocketSet::watch(curl_socket_t socket, int what) {
  const auto index = static_cast<std::size_t>(socket);
  if (index >= is_watched_.size()) is_watched_.resize(index + 1, false);
  if (what == CURL_POLL_REMOVE) {
    // libcurl says so before it closes the socket. A socket a forked child
    // still holds open would otherwise stay in the set after the close,
    // ready for ever.
    if (is_watched_[index]) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, socket, nullptr);
    is_watched_[index] = false;
    return;
  }
  epoll_event event{};
  event.events = ((what & CURL_POLL_IN) != 0 ? EPOLLIN : 0U) | ((what & CURL_POLL_OUT) != 0 ? EPOLLOUT : 0U);
  event.data.fd = socket;
  // What the set holds decides, should a socket have been closed unannounced
  // (the number then comes back as another socket).
  const int first = is_watched_[index] ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (::epoll_ctl(epoll_fd_, first, socket, &event) != 0) {
    const int second = first == EPOLL_CTL_MOD ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    if ((errno == ENOENT || errno == EEXIST) && ::epoll_ctl(epoll_fd_, second, socket, &event) == 0) {
      is_watched_[index] = true;
    }
    // Otherwise the socket is not watched: its transfer ends at its timeout.
    return;
  }
  is_watched_[index] = true;
}

std::span<const SocketSet::Ready> SocketSet::wait(int timeout_milliseconds) {
  ready_.clear();
  const int count = ::epoll_wait(epoll_fd_, events_.data(), kMaxEvents, timeout_milliseconds);
  // EINTR: a signal came; the driver looks at its work and waits again.
  for (int event_idx = 0; event_idx < count; ++event_idx) {
    const epoll_event& event = events_[static_cast<std::size_t>(event_idx)];
    if (event.data.fd == wake_.fd()) {
      wake_.clear();
      continue;
    }
    int events = 0;
    if ((event.events & (EPOLLIN | EPOLLHUP)) != 0) events |= CURL_CSELECT_IN;
    if ((event.events & EPOLLOUT) != 0) events |= CURL_CSELECT_OUT;
    if ((event.events & EPOLLERR) != 0) events |= CURL_CSELECT_ERR;
    ready_.push_back(Ready{event.data.fd, events});
  }
  return ready_;
}

}  // namespace tarnwick::http::detail
