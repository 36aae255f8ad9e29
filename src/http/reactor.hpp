// The one libcurl multi handle that every transfer of every client runs on,
// and the thread that drives it. Other threads post commands (start, abort,
// resume) that the driver runs. The driver is the reactor thread, except
// that a front waiting for its own transfer while nobody else drives takes
// the driver's place until its transfer is done (leader and followers): a
// lone blocking call then waits for its socket itself, with no hand-off
// between threads, and the reactor thread takes over whatever is left. The
// driver waits on the sockets libcurl names (libcurl's socket interface,
// socket_set.hpp), so that an event costs what its own transfers cost, not
// a walk of every transfer: thousands in flight go out as fast as a few.
// Built on the first request and kept for the life of the process.
//
// At thousands in flight:
// The reactor at thousands in flight drives libcurl through its socket interface
// (`curl_multi_socket_action` and an epoll set of its own, so that an event costs what its ready
// sockets cost, where `curl_multi_perform` walked every transfer), and a client pools its
// connections in share handles of 64 transfers each, made as more run at once, since libcurl 7.88
// walks every connection of a share to find one to reuse for each transfer it starts and again to
// remove each (70-76 us a removal at 5,000 in one share, 1-3 us now). libcurl holds a transfer's
// receive buffer from its connect until it is done, of the size set on its handle before (it
// refuses another while one is held), so the transfers running at once share a budget
// (`kFullReceiveBuffers`): the first 64 read with libcurl's default (16 KiB), the others with its
// least (1 KiB). A lone download keeps its speed, and ten thousand replies of a few hundred bytes
// no longer hold 160 MiB. A client's handles share one header list per set of headers.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <type_traits>
#include <vector>

#include "transfer.hpp"

namespace tarnwick::http::detail {

// A reference to the caller's stop test, called after every round of
// driving; unlike std::function it never allocates. The callable must
// outlive the call it is passed to.
class StopTest {
 public:
  template <typename Callable>
    requires(!std::is_same_v<std::decay_t<Callable>, StopTest>)
  StopTest(const Callable& callable)  // NOLINT(google-explicit-constructor): passed like a lambda
      : callable_(&callable), call_([](const void* target) { return (*static_cast<const Callable*>(target))(); }) {}
  bool operator()() const { return call_(callable_); }

 private:
  const void* callable_;
  bool (*call_)(const void*);
};

// Initialises libcurl once per process; safe to call from any thread.
void ensure_curl_initialised();

class Reactor {
 public:
  static Reactor& instance();
  // The reactor when it has been built, else nullptr.
  static Reactor* if_started();

  // Hands a prepared transfer to the driver. Without `wake_reactor` the
  // caller promises to wait for it at once (and so to drive it, or to wake()
  // the current driver).
  void start(std::shared_ptr<Transfer> transfer, bool wake_reactor);
  // Aborts a transfer whose front let go or was cancelled; closes its connection.
  void abort(std::shared_ptr<Transfer> transfer);
  // Lets a paused streamed transfer go on after its reader drained the queue.
  void resume(std::shared_ptr<Transfer> transfer);
  // Cleans up a client's idle easy handles and its share handles on the
  // driver, which alone uses them.
  void release_client(std::vector<ClientShare> shares, std::vector<PooledHandle> idle_handles);
  // Drives libcurl on the calling thread until `should_stop()` holds (it is
  // checked after every round of work) when nobody else drives; returns false
  // at once otherwise. No wait for the sockets lasts past `wake_by`, so
  // that `should_stop` is asked again by then. `should_stop` must not call
  // back into the reactor.
  bool try_drive(StopTest should_stop,
                 std::chrono::steady_clock::time_point wake_by = std::chrono::steady_clock::time_point::max());
  // Makes the current driver leave its wait for the sockets at once.
  void wake();

 private:
  Reactor();
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::http::detail
