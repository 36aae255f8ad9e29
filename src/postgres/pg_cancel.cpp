#include "pg_cancel.hpp"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <libpq-fe.h>

#include "tarnwick/runtime/fork.hpp"
#include "tarnwick/runtime/thread_name.hpp"

namespace tarnwick::postgres {
namespace {

// Requests still waiting on a server: each holds a thread until the server
// or the network answers, so a server that never does costs at most this
// many threads.
constexpr int kMostRequestsInFlight = 4;
std::atomic<int> requests_in_flight{0};

// A child of fork() has none of the parent's request threads: its count
// starts again, so that it may send requests of its own.
constexpr runtime::ForkStage kCancelForkStage{25};  // above the runtime's; uses nothing else
[[maybe_unused]] const bool cancel_fork_handlers_registered = runtime::register_fork_handlers(
    kCancelForkStage, {nullptr, nullptr, [] { requests_in_flight.store(0); }});

struct Request {
  std::mutex mutex;
  std::condition_variable answered;
  bool is_answered = false;  // GUARDED_BY(mutex)
};

}  // namespace

bool request_cancel(pg_conn* connection, std::chrono::milliseconds bound) noexcept {
  PGcancel* cancel = PQgetCancel(connection);
  if (cancel == nullptr) return false;
  if (requests_in_flight.fetch_add(1) >= kMostRequestsInFlight) {
    requests_in_flight.fetch_sub(1);
    PQfreeCancel(cancel);
    return false;
  }
  std::shared_ptr<Request> request;
  std::thread sender;
  try {
    request = std::make_shared<Request>();
    sender = std::thread([request, cancel] {
      char error[256];
      PQcancel(cancel, error, sizeof error);
      PQfreeCancel(cancel);
      {
        std::lock_guard lock(request->mutex);
        request->is_answered = true;
      }
      request->answered.notify_all();
      requests_in_flight.fetch_sub(1);
    });
  } catch (...) {
    // No thread could be started: no request was sent.
    requests_in_flight.fetch_sub(1);
    PQfreeCancel(cancel);
    return false;
  }
  runtime::set_thread_name(sender, "tarnwick-cancel");
  sender.detach();
  std::unique_lock lock(request->mutex);
  return request->answered.wait_for(lock, bound, [&] { return request->is_answered; });
}

}  // namespace tarnwick::postgres
