/*
 * Runs an epoll loop on a background thread that accepts loopback connections, gathers input per
 * socket until a request is complete, and sends a reply built once in the constructor. With no
 * delay the reply goes out at once; otherwise it is queued with a due time, and the head of the
 * queue sets the epoll timeout. Connections and queue belong to that thread alone, while the
 * counters are atomic so other threads can read them. The destructor wakes the loop through an
 * eventfd and joins the thread before closing the descriptors it polls.
 */
#include "fixed_reply_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <stdexcept>
#include <strings.h>
#include <unordered_map>

namespace tarnwick::bench {
namespace {

using Clock = std::chrono::steady_clock;

struct Connection {
  // Bytes received but not yet consumed: part of a request, or several requests in a row.
  std::string input;
};

// Length of the first complete request in `input`, or 0 when it is incomplete.
std::size_t complete_request_length(const std::string& input) {
  const std::size_t head_end = input.find("\r\n\r\n");
  if (head_end == std::string::npos) return 0;
  std::size_t body_length = 0;
  // Skips the request line. The search cannot fail, because the blank line found above starts with
  // the same two characters.
  std::size_t line_start = input.find("\r\n") + 2;
  while (line_start < head_end) {
    const std::size_t line_end = input.find("\r\n", line_start);
    // 15 is the length of "content-length:", so the value starts right after it; strtoul skips
    // leading spaces and stops at the line end.
    if (line_end - line_start > 15 && strncasecmp(input.data() + line_start, "content-length:", 15) == 0) {
      body_length = std::strtoul(input.c_str() + line_start + 15, nullptr, 10);
    }
    line_start = line_end + 2;
  }
  // With head_end at 50 and a 20-byte body the total is 74: 70 bytes of input give 0, while 80
  // give 74 and leave 6 for the next request.
  const std::size_t total = head_end + 4 + body_length;
  return input.size() >= total ? total : 0;
}

}  // namespace

void raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

FixedReplyServer::FixedReplyServer(std::string reply_body, std::chrono::milliseconds delay,
                                   const std::string& content_type)
    : delay_(delay) {
  reply_ = "HTTP/1.1 200 OK\r\nContent-Type: " + content_type + "\r\nContent-Length: " +
           std::to_string(reply_body.size()) + "\r\n\r\n" + reply_body;
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int enable = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &enable, sizeof enable);
  // The port stays zero, so the system picks a free one, which getsockname reads back below.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listen_fd_, 4096) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  socklen_t length = sizeof address;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Started last, because run() reads the descriptors and the reply set above.
  thread_ = std::thread([this] { run(); });
}

FixedReplyServer::~FixedReplyServer() {
  const std::uint64_t one = 1;
  if (write(wake_fd_, &one, sizeof one) < 0) std::perror("eventfd");
  thread_.join();
  close(wake_fd_);
  close(listen_fd_);
}

void FixedReplyServer::run() {
  const int poller = epoll_create1(EPOLL_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = listen_fd_;
  epoll_ctl(poller, EPOLL_CTL_ADD, listen_fd_, &event);
  event.data.fd = wake_fd_;
  epoll_ctl(poller, EPOLL_CTL_ADD, wake_fd_, &event);

  std::unordered_map<int, Connection> connections;
  // Replies waiting for their delay, in arrival order (the delay is constant).
  std::deque<std::pair<Clock::time_point, int>> due;
  epoll_event ready[256];
  for (;;) {
    int timeout_ms = -1;
    if (!due.empty()) {
      // Rounds up: with 0.4 ms left, rounding down would give a timeout of 0 and spin until the
      // reply is due.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(due.front().first - Clock::now()).count();
      timeout_ms = left > 0 ? static_cast<int>(left) : 0;
    }
    const int count = epoll_wait(poller, ready, 256, timeout_ms);
    for (int index = 0; index < count; ++index) {
      const int fd = ready[index].data.fd;
      if (fd == wake_fd_) {
        for (auto& [open_fd, connection] : connections) close(open_fd);
        close(poller);
        return;
      }
      if (fd == listen_fd_) {
        // Accepts until the non-blocking socket has no more waiting, since one event may stand for
        // many connections.
        for (;;) {
          const int accepted = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (accepted < 0) break;
          const int no_delay = 1;
          setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
          epoll_event added{};
          added.events = EPOLLIN;
          added.data.fd = accepted;
          epoll_ctl(poller, EPOLL_CTL_ADD, accepted, &added);
          connections[accepted];
        }
        continue;
      }
      Connection& connection = connections[fd];
      char buffer[65536];
      const ssize_t received = recv(fd, buffer, sizeof buffer, 0);
      if (received <= 0) {
        epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
        // This ends the life of the connection reference, so the loop must move on without
        // touching it.
        connections.erase(fd);
        closed_.fetch_add(1);
        continue;
      }
      connection.input.append(buffer, static_cast<std::size_t>(received));
      // One read may complete several requests; each is removed and answered in turn, and an
      // incomplete rest stays for the next read.
      while (const std::size_t length = complete_request_length(connection.input)) {
        connection.input.erase(0, length);
        if (delay_.count() == 0) {
          // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE,
          // which would end the process.
          if (send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL) > 0) answered_.fetch_add(1);
        } else {
          due.emplace_back(Clock::now() + delay_, fd);
        }
      }
    }
    const auto now = Clock::now();
    while (!due.empty() && due.front().first <= now) {
      const int fd = due.front().second;
      due.pop_front();
      if (connections.count(fd) != 0 && send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL) > 0) {
        answered_.fetch_add(1);
      }
    }
  }
}

}  // namespace tarnwick::bench
