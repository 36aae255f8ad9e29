// A small HTTP/1.1 server for the transport benchmarks: one epoll thread on
// 127.0.0.1 that answers every request with the same body, at once or after a
// fixed delay, on keep-alive connections. Fast enough that the client's cost
// shows in the figures, and asynchronous, so that hundreds of delayed replies
// cost it no thread each.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

namespace tarnwick::bench {

class FixedReplyServer {
 public:
  // `content_type` heads every reply: a streamed reply's is "text/event-stream",
  // which the client reads as events rather than as one JSON body.
  FixedReplyServer(std::string reply_body, std::chrono::milliseconds delay,
                   const std::string& content_type = "application/json");
  ~FixedReplyServer();
  FixedReplyServer(const FixedReplyServer&) = delete;
  FixedReplyServer& operator=(const FixedReplyServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::size_t requests_answered() const { return answered_.load(); }
  // Connections the client closed (the server noticed the end of its input).
  std::size_t connections_closed() const { return closed_.load(); }

 private:
  void run();

  std::string reply_;
  std::chrono::milliseconds delay_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  int port_ = 0;
  std::atomic<std::size_t> answered_{0};
  std::atomic<std::size_t> closed_{0};
  std::thread thread_;
};

// Raises the soft limit on open files to the hard limit (hundreds of
// concurrent connections need both ends in one process).
void raise_open_file_limit();

}  // namespace tarnwick::bench
