// The sockets libcurl asks the reactor's driver to watch, in an epoll set of
// the reactor's own, beside a descriptor that wakes the driver out of its
// wait. libcurl names each socket it needs watched, and for what, through
// its socket callback (libcurl's socket interface): a wait then costs what
// the ready sockets cost, where libcurl's own poll lists every socket of
// every transfer, and its curl_multi_perform walks every transfer, at each
// event. REQUIRES (all but wake()): the driver.
#pragma once

#include <curl/curl.h>
#include <sys/epoll.h>

#include <array>
#include <span>
#include <vector>

#include "tarnwick/runtime/fd_wait.hpp"

namespace tarnwick::http::detail {

class SocketSet {
 public:
  // A socket that is ready, with what it is ready for as libcurl's
  // CURL_CSELECT_* bits.
  struct Ready {
    curl_socket_t socket;
    int events;
  };

  // Throws TransportError when the system gives no epoll set or eventfd.
  SocketSet();
  ~SocketSet();
  SocketSet(const SocketSet&) = delete;
  SocketSet& operator=(const SocketSet&) = delete;

  // Watches `socket` for what libcurl asked (CURL_POLL_IN, _OUT, _INOUT),
  // or stops watching it (CURL_POLL_REMOVE): libcurl's socket callback.
  void watch(curl_socket_t socket, int what);
  // Makes the current wait, or the next one, return at once. Any thread.
  void wake() const noexcept { wake_.wake(); }
  // Waits up to `timeout_milliseconds` (0: not at all) for a watched socket
  // to be ready or for wake(); returns the ready sockets, valid until the
  // next wait.
  std::span<const Ready> wait(int timeout_milliseconds);

 private:
  // Events of one wait: the rest stay ready (level-triggered) for the next.
  static constexpr int kMaxEvents = 512;

  int epoll_fd_ = -1;
  runtime::WakeDescriptor wake_;
  std::array<epoll_event, kMaxEvents> events_{};
  std::vector<Ready> ready_;
  // By descriptor number: in the epoll set now.
  std::vector<bool> is_watched_;
};

}  // namespace tarnwick::http::detail
