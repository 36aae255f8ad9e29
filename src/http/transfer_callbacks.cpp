#include "transfer_callbacks.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/socket.h>

#include "tarnwick/http/egress.hpp"

namespace tarnwick::http::detail {
namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

bool is_followed_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Room taken at once for no more than this, without a limit of the caller's.
constexpr std::size_t kMaxReservedBody = std::size_t{64} << 20;
// From this size on a body is given room of its own mapping.
constexpr std::size_t kLargeBodyBytes = std::size_t{1} << 20;
// Room of this much or more the allocator maps on its own (glibc keeps no
// block this large in its heaps, 32 MiB on 64-bit systems) and gives back
// to the system the moment it is freed.
constexpr std::size_t kOwnMappingBytes = std::size_t{32} << 20;

// The body's announced length, when the head gives one within `limit` (0:
// kMaxReservedBody).
std::optional<std::size_t> announced_length(const std::vector<Header>& headers, std::size_t limit) {
  if (limit == 0) limit = kMaxReservedBody;
  const std::optional<std::string_view> value = find_header(headers, "content-length");
  if (!value) return std::nullopt;
  std::size_t length = 0;
  const char* end = value->data() + value->size();
  const auto [stop, problem] = std::from_chars(value->data(), end, length);
  if (problem != std::errc() || stop != end || length > limit) return std::nullopt;
  return length;
}

// Room for `more` bytes of a whole body. The room of an announced length is
// taken at once, not grown by doubling, which holds up to twice the bytes
// (three halves while they move). A large body gets a mapping of its own:
// freed in the allocator's heap instead, it would stay resident in the
// arena of the thread that received it, and many threads' bodies (a tool's
// calls side by side) add up to gigabytes. Room a body never fills, a peer
// that lied about its length included, costs address space only.
void make_room(std::string& body, std::size_t more, const std::vector<Header>& headers, std::size_t limit) {
  const std::size_t needed = body.size() + more;
  if (needed <= body.capacity()) return;
  std::size_t room = std::max(needed, 2 * body.capacity());
  if (body.empty()) room = std::max(needed, announced_length(headers, limit).value_or(0));
  if (room >= kLargeBodyBytes) room = std::max(room, kOwnMappingBytes);
  body.reserve(room);
}

}  // namespace

void publish_head(Transfer& transfer) {
  std::lock_guard lock(transfer.mutex);
  if (transfer.phase != Transfer::Phase::kStarted) return;
  transfer.status = transfer.head_status;
  transfer.headers = std::move(transfer.head_headers);
  transfer.head_headers.clear();
  transfer.phase = Transfer::Phase::kHead;
  transfer.announce();
}

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<HandleContext*>(user)->transfer;
  const size_t length = size * count;
  const std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    // A new head begins (after an informational reply, or a proxy's): start over.
    transfer.head_headers.clear();
    transfer.head_status = 0;
    const size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      int status = 0;
      for (size_t index = space + 1; index < line.size() && std::isdigit(static_cast<unsigned char>(line[index]));
           ++index) {
        status = status * 10 + (line[index] - '0');
      }
      transfer.head_status = status;
    }
    return length;
  }
  if (line == "\r\n" || line == "\n") {
    const int status = transfer.head_status;
    if (status >= 100 && status < 200) return length;  // informational: the real head follows
    const bool has_location = find_header(transfer.head_headers, "location").has_value();
    if (is_followed_redirect_status(status) && has_location && transfer.client->options.max_redirects > 0) {
      if (transfer.redirects_left == 0) {
        transfer.has_too_many_redirects = true;
      } else {
        transfer.is_redirecting = true;
      }
      return length;
    }
    publish_head(transfer);
    return length;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  if (transfer.phase != Transfer::Phase::kStarted) {  // the head is out: a trailer
    std::lock_guard lock(transfer.mutex);
    transfer.trailers.push_back(
        Header{std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))), false});
    return length;
  }
  // Room for a reply head's usual few at its first header, not before: a
  // transfer waiting for its reply holds none (grown one by one, each would
  // cost an allocation).
  if (transfer.head_headers.capacity() == 0) transfer.head_headers.reserve(8);
  transfer.head_headers.push_back(
      Header{std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))), false});
  return length;
}

size_t on_body_bytes(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<HandleContext*>(user)->transfer;
  const size_t length = size * count;
  if (transfer.is_redirecting || transfer.has_too_many_redirects) return length;  // a redirect's own body
  if (transfer.phase == Transfer::Phase::kStarted) publish_head(transfer);  // a head without a blank line
  std::lock_guard lock(transfer.mutex);
  if (transfer.is_abandoned) return 0;  // fails the transfer; the abort command cleans up
  if (!transfer.is_streamed) {
    const std::size_t limit = transfer.client->options.max_body_bytes;
    if (limit != 0 && length > limit - transfer.body.size()) {
      // Taking nothing fails the transfer; what did fit stays in the body.
      transfer.is_body_over_limit = true;
      return 0;
    }
    make_room(transfer.body, length, transfer.headers, limit);
    transfer.body.append(data, length);
    return length;
  }
  if (transfer.queued_bytes >= transfer.client->options.stream_buffer_bytes) {
    // libcurl keeps these bytes and offers them again once resumed.
    transfer.is_paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  transfer.pieces.emplace_back(data, length);
  transfer.queued_bytes += length;
  transfer.announce();
  return length;
}

// Opens the socket of a connection once the egress guard has seen the
// address it is for: libcurl connects to exactly this address, so what was
// checked is what is reached.
curl_socket_t open_checked_socket(void* user, curlsocktype /*purpose*/, curl_sockaddr* address) {
  Transfer& transfer = *static_cast<HandleContext*>(user)->transfer;
  const EgressGuard& guard = *transfer.client->options.egress_guard;
  if (transfer.is_hop_trusted) return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (std::optional<std::string> refusal = guard.check_address(address->addr, transfer.hop_host)) {
    if (!transfer.egress_refusal) transfer.egress_refusal = std::move(refusal);
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace tarnwick::http::detail
