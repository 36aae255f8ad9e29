#include "easy_handle.hpp"

#include <chrono>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "reactor.hpp"
#include "tarnwick/http/egress.hpp"
#include "tarnwick/text/text_rules.hpp"
#include "transfer_callbacks.hpp"

namespace tarnwick::http::detail {
namespace {

// Easy handles a client keeps for reuse.
constexpr std::size_t kIdleHandlesPerClient = 16;
// Transfers that use one share handle of a client at once (see
// ClientState::shares).
constexpr std::size_t kTransfersPerShare = 64;

// Clears every option of a handle, and what it remembers of them.
void reset(PooledHandle& handle) {
  curl_easy_reset(handle.easy);
  handle.is_post_ready = false;
  handle.is_header_list_set = false;
  handle.url.clear();
  handle.share = nullptr;
  handle.receive_buffer_bytes = kFullReceiveBufferBytes;
}

bool is_same_header_list(const std::vector<Header>& left, const std::vector<Header>& right) {
  if (left.size() != right.size()) return false;
  for (std::size_t index = 0; index < left.size(); ++index) {
    if (left[index].name != right[index].name || left[index].value != right[index].value) return false;
  }
  return true;
}

}  // namespace

// Cleans up a client's idle handles, then its shares. REQUIRES: the driver.
void clean_up_client(const std::vector<ClientShare>& shares, std::vector<PooledHandle>& idle_handles) {
  for (PooledHandle& handle : idle_handles) clean_up(handle);
  idle_handles.clear();
  for (const ClientShare& share : shares) curl_share_cleanup(share.share);
}

namespace {

// Makes the client's pool the current reactor's. A pool a reactor of the
// parent process used before a fork is left to the parent untouched, its
// handles leaked as the parent's reactor is: the child starts a pool of its
// own. REQUIRES: the driver.
std::optional<std::string> adopt_pool(ClientState& client) {
  const Reactor* const current = Reactor::if_started();
  if (client.pool_reactor == current) return std::nullopt;
  if (client.pool_reactor != nullptr) {
    CURLSH* const share = make_client_share();
    if (share == nullptr) return "curl_share_init failed";
    client.shares.assign(1, ClientShare{share, 0});
    for (PooledHandle& handle : client.idle_handles) {
      // The parent's easy handle keeps pointing at its context: both stay.
      static_cast<void>(handle.context.release());
    }
    client.idle_handles.clear();
  }
  client.pool_reactor = current;
  return std::nullopt;
}

// The share the transfer uses: chosen at its first hop, the first of the
// client's with room, or a new one.
std::optional<std::string> choose_share(Transfer& transfer) {
  if (transfer.share_index) return std::nullopt;
  std::vector<ClientShare>& shares = transfer.client->shares;
  std::size_t index = 0;
  while (index < shares.size() && shares[index].transfers >= kTransfersPerShare) ++index;
  if (index == shares.size()) {
    CURLSH* const share = make_client_share();
    if (share == nullptr) return "curl_share_init failed";
    shares.push_back(ClientShare{share, 0});
  }
  ++shares[index].transfers;
  transfer.share_index = index;
  return std::nullopt;
}

// The transfer's easy handle for this hop: its own on a redirect's next hop
// (reset, as the method may change), else an idle one of the client's, else
// a new one.
std::optional<std::string> acquire_easy_handle(Transfer& transfer) {
  PooledHandle& handle = transfer.handle;
  if (handle.easy == nullptr) {
    std::vector<PooledHandle>& idle_handles = transfer.client->idle_handles;
    if (!idle_handles.empty()) {
      handle = std::move(idle_handles.back());
      idle_handles.pop_back();
    } else {
      handle.easy = curl_easy_init();
      if (handle.easy == nullptr) return "curl_easy_init failed";
      handle.context = std::make_unique<HandleContext>();
    }
  } else {
    // The next hop of a redirect: the method may change.
    reset(handle);
  }
  return std::nullopt;
}

// Gives the handle a header list of `headers`: the one it holds when that
// fits, else the client's last one when that does, else a new one, which
// becomes the client's last.
std::optional<std::string> prepare_header_list(ClientState& client, PooledHandle& handle,
                                               const std::vector<Header>& headers) {
  if (handle.header_list && is_same_header_list(handle.header_list->source, headers)) return std::nullopt;
  handle.is_header_list_set = false;
  if (client.last_header_list && is_same_header_list(client.last_header_list->source, headers)) {
    handle.header_list = client.last_header_list;
    return std::nullopt;
  }
  auto built = std::make_shared<HeaderList>();
  // curl_slist_append returns null, and leaves the list as it was, when out of memory.
  const auto append = [&built](const char* line) {
    curl_slist* const appended = curl_slist_append(built->list, line);
    if (appended != nullptr) built->list = appended;
    return appended != nullptr;
  };
  bool has_content_type = false;
  for (const Header& header : headers) {
    std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    if (curl_strequal(header.name.c_str(), "content-type")) has_content_type = true;
    if (!append(line.c_str())) return "out of memory";
  }
  // Headers libcurl would add on its own: a waiting "Expect" handshake for
  // large bodies, and a form content type for POST.
  if (!append("Expect:") || (!has_content_type && !append("Content-Type:"))) return "out of memory";
  built->source = headers;
  handle.header_list = built;
  client.last_header_list = std::move(built);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> configure_hop(Transfer& transfer, long receive_buffer_bytes) {
  if (std::optional<std::string> problem = adopt_pool(*transfer.client)) return problem;
  if (std::optional<std::string> problem = choose_share(transfer)) return problem;
  if (std::optional<std::string> problem = acquire_easy_handle(transfer)) return problem;
  PooledHandle& handle = transfer.handle;
  transfer.easy = handle.easy;
  CURL* easy = handle.easy;
  const Request& request = transfer.request;
  const ClientOptions& options = transfer.client->options;
  transfer.egress_refusal.reset();
  if (options.egress_guard) {
    // Every hop: the first URL and each redirect's.
    if (std::optional<std::string> refusal = options.egress_guard->check_url(request.url)) return refusal;
    transfer.hop_host = EgressGuard::host_of(request.url).value_or(std::string());
    transfer.is_hop_trusted = options.egress_guard->is_trusted(request.url);
  }
  const TrustStore& trust = transfer.client->trust_store;
  // Every hop: a redirect may lead from http to https.
  if (trust.problem && text::matches_folded_at(request.url, 0, "https://")) return trust.problem;

  long timeout_ms = 0;
  if (transfer.deadline != std::chrono::steady_clock::time_point::max()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(transfer.deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return fmt::format("{}: Operation timed out after {} milliseconds", 
                                      curl_easy_strerror(CURLE_OPERATION_TIMEDOUT), options.timeout.count());
    timeout_ms = static_cast<long>(left);
  }

  if (std::optional<std::string> problem = prepare_header_list(*transfer.client, handle, request.headers)) {
    return problem;
  }

  const bool is_post = request.method == "POST";
  if (!is_post || !handle.is_post_ready) {
    // A handle that is not set up for a POST is fresh or reset; one that
    // is, and is to send something else, is reset here.
    if (handle.is_post_ready) reset(handle);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header_line);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body_bytes);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, handle.context.get());
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, handle.context.get());
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, handle.context.get());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, handle.context->error_buffer);
    // Both halves always: a half left unset falls back to the path compiled
    // into libcurl, which names another system's store in a wheel.
    const auto path_or_null = [](const std::string& path) { return path.empty() ? nullptr : path.c_str(); };
    curl_easy_setopt(easy, CURLOPT_CAINFO, path_or_null(trust.file));
    curl_easy_setopt(easy, CURLOPT_CAPATH, path_or_null(trust.directory));
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, path_or_null(trust.file));
    curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, path_or_null(trust.directory));
    if (!options.user_agent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent.c_str());
    if (options.is_http2_only) curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
    if (options.egress_guard) {
      curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, open_checked_socket);
      curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, handle.context.get());
      curl_easy_setopt(easy, CURLOPT_PROXY, "");  // a proxy would connect to what the guard never saw
    }
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, options.is_path_as_is ? 1L : 0L);
    if (request.method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (!is_post) {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  }
  // What differs from one request to the next.
  CURLSH* const share = transfer.client->shares[*transfer.share_index].share;
  if (handle.share != share) {
    curl_easy_setopt(easy, CURLOPT_SHARE, share);
    handle.share = share;
  }
  // libcurl refuses a new size while the handle holds a buffer; this one's
  // went with its last transfer.
  if (handle.receive_buffer_bytes != receive_buffer_bytes &&
      curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, receive_buffer_bytes) == CURLE_OK) {
    handle.receive_buffer_bytes = receive_buffer_bytes;
  }
  handle.context->transfer = &transfer;
  handle.context->error_buffer[0] = '\0';
  // libcurl copies the URL and parses it anew for every transfer: the next
  // request to the same URL (a client's usual case) need not set it again.
  if (handle.url != request.url) {
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    handle.url = request.url;
  }
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout_ms);
  if (!handle.is_header_list_set) {
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, handle.header_list->list);
    handle.is_header_list_set = true;
  }
  if (is_post || (!request.body.empty() && request.method != "GET" && request.method != "HEAD")) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
  }
  transfer.head_status = 0;
  transfer.head_headers.clear();
  transfer.is_redirecting = false;
  transfer.has_too_many_redirects = false;
  return std::nullopt;
}

void release_handle(Transfer& transfer, bool succeeded) {
  if (transfer.share_index) {
    --transfer.client->shares[*transfer.share_index].transfers;
    transfer.share_index.reset();
  }
  if (transfer.handle.easy == nullptr) return;
  PooledHandle& handle = transfer.handle;
  std::vector<PooledHandle>& idle_handles = transfer.client->idle_handles;
  if (idle_handles.size() < kIdleHandlesPerClient) {
    if (succeeded && transfer.request.method == "POST") {
      handle.is_post_ready = true;  // stays set up for the next POST
    } else {
      reset(handle);
    }
    handle.context->transfer = nullptr;
    idle_handles.push_back(std::move(handle));
  } else {
    clean_up(handle);
  }
  handle = PooledHandle();
  transfer.easy = nullptr;
}

}  // namespace tarnwick::http::detail
