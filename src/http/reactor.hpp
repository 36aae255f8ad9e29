// The one thread that drives every transfer of every client, through
// libcurl's multi interface. Other threads only post commands to it; it wakes
// at once for each (curl_multi_wakeup). Built on the first request and kept
// for the life of the process.
#pragma once

#include <curl/curl.h>

#include <memory>

namespace tarnwick::http::detail {

struct Transfer;

// Initialises libcurl once per process; safe to call from any thread.
void ensure_curl_initialised();

class Reactor {
 public:
  static Reactor& instance();
  // The reactor when it has been built, else nullptr.
  static Reactor* if_started();

  // Hands a prepared transfer to the reactor.
  void start(std::shared_ptr<Transfer> transfer);
  // Aborts a transfer whose front let go or was cancelled; closes its connection.
  void abort(std::shared_ptr<Transfer> transfer);
  // Lets a paused streamed transfer go on after its reader drained the queue.
  void resume(std::shared_ptr<Transfer> transfer);
  // Cleans up a client's share handle on the reactor thread, where its
  // connections were used.
  void release_share(CURLSH* share);
  // True on the reactor thread itself.
  bool is_reactor_thread() const;

 private:
  Reactor();
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::http::detail
