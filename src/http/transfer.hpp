// One HTTP exchange as the driver of libcurl and the blocking front share it.
//
// Members marked "fixed" are set when the transfer is made and read-only
// afterwards; members marked "driver" belong to whichever thread drives
// libcurl (one at a time, see reactor.hpp); the rest are guarded by `mutex`
// and announced on `changed`.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick/http/client.hpp"
#include "tarnwick/runtime/notifier.hpp"
#include "trust_store.hpp"

namespace tarnwick::http::detail {

struct Transfer;

// What libcurl hands the callbacks of one easy handle (its private, header
// and write data) and where it writes its error text: set on the handle with
// the per-client options, so that a reused handle needs them set no more.
struct HandleContext {
  Transfer* transfer = nullptr;  // the transfer the handle runs now
  char error_buffer[CURL_ERROR_SIZE] = {};
};

// A request's header lines as libcurl takes them (CURLOPT_HTTPHEADER), with
// the headers they were built from. libcurl only reads the list, while it
// writes each request out: the handles of a client that sends the same
// headers share one (ten thousand in flight held ten thousand copies).
struct HeaderList {
  HeaderList() = default;
  ~HeaderList() { curl_slist_free_all(list); }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;

  curl_slist* list = nullptr;  // owned
  std::vector<Header> source;
};

// The receive buffer libcurl allocates for a transfer from its connect until
// it is done, of the size set on its handle (CURLOPT_BUFFERSIZE, refused
// while one is allocated), and which a body arrives in pieces of. libcurl's
// default of 16 KiB made ten thousand replies in flight of a few hundred
// bytes each hold 160 MiB of heap; its least, 1 KiB, reads a large body
// in sixteen times the reads. So the transfers running at once share a
// budget: the first kFullReceiveBuffers get the default, those beyond them
// the least, until some of the first end (see Reactor::Impl::start).
constexpr long kFullReceiveBufferBytes = CURL_MAX_WRITE_SIZE;  // libcurl's default
constexpr long kSmallReceiveBufferBytes = 1024;                // libcurl's least
constexpr std::size_t kFullReceiveBuffers = 64;

// An easy handle a client keeps between transfers, with what it was last set
// up for: a handle that sent a POST successfully stays set up, so that the
// next POST of the client sets only what differs per request (the raw
// libcurl way of reusing a handle), and the header list stays when the next
// request has the same headers.
struct PooledHandle {
  CURL* easy = nullptr;
  std::unique_ptr<HandleContext> context;  // made with `easy`; outlives its use by libcurl
  std::shared_ptr<const HeaderList> header_list;  // null when none was built
  bool is_header_list_set = false;    // `header_list` is the one set on `easy`
  std::string url;                    // the URL set on `easy`; empty when none is
  bool is_post_ready = false;         // set up for a POST, with every per-client option
  CURLSH* share = nullptr;            // the share handle set on `easy`; null when none is
  long receive_buffer_bytes = kFullReceiveBufferBytes;  // CURLOPT_BUFFERSIZE in effect on `easy`
};

// Cleans up the handle and its header list. REQUIRES: the driver.
void clean_up(PooledHandle& handle);

class Reactor;

// A share handle that pools a client's connections, name lookups and TLS
// sessions; null when libcurl cannot make one.
CURLSH* make_client_share();

// One of a client's share handles, with the transfers that use it now.
struct ClientShare {
  CURLSH* share = nullptr;
  std::size_t transfers = 0;
};

// The libcurl pieces of one client: its connections are cached in its share
// handles.
struct ClientState {
  explicit ClientState(ClientOptions client_options);
  ~ClientState();
  ClientState(const ClientState&) = delete;
  ClientState& operator=(const ClientState&) = delete;

  ClientOptions options;
  // Looked up when the client is made, so that SSL_CERT_FILE and
  // SSL_CERT_DIR set before then count, as for Python's ssl contexts.
  TrustStore trust_store;
  // A client's transfers use the first of its shares that has room, so
  // that a client sending one at a time keeps reusing the connections of
  // the first; the others are made as more transfers run at once. A share
  // for every few dozen transfers in flight: libcurl walks every connection
  // of a share to find one to reuse for each transfer it starts, and again
  // when it lets go of each (libcurl 7.88), which thousands of connections
  // in one share made a few hundred milliseconds per thousand transfers.
  // The first is made with the client; the others by the driver only.
  std::vector<ClientShare> shares;
  // Easy handles of finished transfers, kept for the next ones (setting a
  // handle up anew costs more than the exchange on a nearby server). Used by
  // the driver only.
  std::vector<PooledHandle> idle_handles;
  // The header list built last, which the next handle takes when its
  // request has the same headers. Used by the driver only.
  std::shared_ptr<const HeaderList> last_header_list;
  // The reactor whose driver first used `shares` and `idle_handles`; null
  // until then. Set by the driver only. A child of fork() has a reactor of
  // its own: what a reactor of the parent left in the pool (connections the
  // parent still uses among it) stays the parent's, neither used nor closed
  // in the child.
  const Reactor* pool_reactor = nullptr;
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
  CURL* easy = nullptr;               // handle.easy while the transfer has a handle
  PooledHandle handle;
  std::uint32_t redirects_left = 0;
  int head_status = 0;                // status of the head being read
  std::vector<Header> head_headers;   // headers of the head being read
  bool is_redirecting = false;        // this hop's head is a redirect to follow: its body is discarded
  bool has_too_many_redirects = false;
  bool is_body_over_limit = false;    // the whole body went past max_body_bytes: the transfer was failed
  bool is_active = false;             // added to the multi handle
  // The index in client->shares of the share the transfer uses; none until
  // its first hop is set up.
  std::optional<std::size_t> share_index;
  std::string hop_host;               // the current hop's host, for the egress guard's checks
  bool is_hop_trusted = false;        // the current hop is on the guard's trusted origin
  std::optional<std::string> egress_refusal;  // why the guard refused to connect this hop
  // The transfer itself while it is added, so that it lives until the driver
  // finishes it; found from the easy handle through its HandleContext.
  std::shared_ptr<Transfer> active_self;

  std::mutex mutex;
  std::condition_variable changed;
  // A stackful task's front waits here instead (see wait_for_transfer):
  // its wait switches away from its thread rather than sleeping on it.
  runtime::Notifier changed_for_task;
  bool has_task_waiter = false;
  Phase phase = Phase::kStarted;
  int status = 0;
  std::vector<Header> headers;
  std::vector<Header> trailers;
  std::string body;                  // whole replies
  // Streamed replies: the pieces from `next_piece` on are unread (a vector
  // rather than a deque, which would allocate for every whole reply too).
  std::vector<std::string> pieces;
  std::size_t next_piece = 0;
  std::size_t queued_bytes = 0;
  bool is_paused = false;            // the reactor paused the transfer: the queue is full
  bool is_resume_requested = false;
  bool is_abandoned = false;         // the front let go: abort and deliver nothing more
  // Its start was posted without waking the driver (the front meant to drive
  // it), and no driver has been woken for it since.
  bool is_start_unannounced = false;
  std::optional<std::string> error;  // the transport failure, when the exchange failed
  bool error_before_head = false;

  bool has_piece() const { return next_piece < pieces.size(); }
  // The next unread piece. REQUIRES: `mutex` held, has_piece().
  std::string take_piece() {
    std::string piece = std::move(pieces[next_piece++]);
    if (next_piece == pieces.size()) {
      pieces.clear();
      next_piece = 0;
    }
    return piece;
  }

  // Wakes the front after a change of the guarded members. REQUIRES: `mutex` held.
  void announce() {
    changed.notify_all();
    if (has_task_waiter) changed_for_task.notify_all();
  }
};

}  // namespace tarnwick::http::detail
