// One HTTP exchange as the driver of libcurl and the blocking front share it.
//
// Members marked "fixed" are set when the transfer is made and read-only
// afterwards; members marked "driver" belong to whichever thread drives
// libcurl (one at a time, see reactor.hpp); the rest are guarded by `mutex`
// and announced on `changed`.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick/http/client.hpp"

namespace tarnwick::http::detail {

// The libcurl pieces of one client: its connection cache lives in `share`.
struct ClientState {
  explicit ClientState(ClientOptions client_options);
  ~ClientState();
  ClientState(const ClientState&) = delete;
  ClientState& operator=(const ClientState&) = delete;

  ClientOptions options;
  CURLSH* share = nullptr;
  // Easy handles of finished transfers, reset and kept for the next ones
  // (setting a handle up anew costs more than the exchange on a nearby
  // server). Used by the driver only.
  std::vector<CURL*> idle_handles;
};

// The failure of a whole body that went past `limit` bytes.
std::string body_too_large(std::size_t limit);

struct Transfer {
  enum class Phase { kStarted, kHead, kDone };

  Transfer(std::shared_ptr<ClientState> owner, Request request, bool is_streamed);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // fixed
  const std::shared_ptr<ClientState> client;
  const bool is_streamed;                            // body pieces are queued (and the transfer paused when full)
  const std::chrono::steady_clock::time_point deadline;  // the total timeout; max() when none

  // driver: the request as the current hop sends it, and libcurl's handles.
  Request request;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::uint32_t redirects_left = 0;
  int head_status = 0;                // status of the head being read
  std::vector<Header> head_headers;   // headers of the head being read
  bool is_redirecting = false;        // this hop's head is a redirect to follow: its body is discarded
  bool has_too_many_redirects = false;
  bool is_body_over_limit = false;    // the whole body went past max_body_bytes: the transfer was failed
  bool is_active = false;             // added to the multi handle

  std::mutex mutex;
  std::condition_variable changed;
  // Bumped (under `mutex`) with every change announced on `changed`, so that
  // a front can spin on it briefly before it sleeps.
  std::atomic<std::uint64_t> version{0};
  Phase phase = Phase::kStarted;
  int status = 0;
  std::vector<Header> headers;
  std::vector<Header> trailers;
  std::string body;                  // whole replies
  std::deque<std::string> pieces;    // streamed replies
  std::size_t queued_bytes = 0;
  bool is_paused = false;            // the reactor paused the transfer: the queue is full
  bool is_resume_requested = false;
  bool is_abandoned = false;         // the front let go: abort and deliver nothing more
  std::optional<std::string> error;  // the transport failure, when the exchange failed
  bool error_before_head = false;

  // Wakes the front after a change of the guarded members. REQUIRES: `mutex` held.
  void announce() {
    version.fetch_add(1, std::memory_order_release);
    changed.notify_all();
  }
};

}  // namespace tarnwick::http::detail
