// The HTTP client every remote service of tarnwick is reached through.
//
// A Client is a cheap, copyable handle to one connection pool with its own
// options; copies share the pool, and concurrent calls from any thread may use
// it at once. The pool's connections close when the last copy and the last
// transfer started from it are gone. Every transfer of every client runs on
// one libcurl multi handle, driven by the reactor thread (started by the first
// request) or, while the reactor has nothing to do, by a blocking call waiting
// for its own transfer; so a lone call costs no hand-off between threads, and
// transfers started with start() cost no thread each, however many there are.
//
// Calls honour the calling thread's current cancel token: none starts under a
// cancelled token, and when the token is cancelled or its deadline passes
// during a wait, the wait throws runtime::Cancelled and the transfer is
// aborted at once (its connection closed). Dropping a
// PendingReply or ReplyStream before the transfer ends aborts it the same way.
//
// Redirects are followed by the client itself, at most `max_redirects` times,
// over http and https only; headers marked as credentials are dropped as soon
// as a redirect leads to another scheme, host or port.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::http {

class EgressGuard;

namespace detail {
struct ClientState;
struct Transfer;
}  // namespace detail

struct Header {
  std::string name;
  std::string value;
  // An API key or token: sent to the origin of the request URL only, never
  // forwarded on a redirect to another scheme, host or port.
  bool is_credential = false;
};

// The value of the first header named `name` (compared without case).
std::optional<std::string_view> find_header(const std::vector<Header>& headers, std::string_view name);

// The user and password a request to `url` sends as Basic authorization:
// the URL's user information, percent-decoded as the client decodes it
// before it encodes the pair. Nullopt when the URL has none (or does not parse).
struct Userinfo {
  std::string user;
  std::string password;  // empty when the URL names a user only
};
std::optional<Userinfo> userinfo_of(std::string_view url);

// `url` without its user information ("user:password@" before the host),
// every other byte as written: the form of a URL that may be kept or shown
// where its login may not. `url` unchanged when it has none.
std::string without_userinfo(std::string_view url);
// The user information without_userinfo cuts from `url`, each as written
// (percent-encoded as it may be, its "@" left out); none when it has none.
std::vector<std::string_view> written_userinfo(std::string_view url);

struct Request {
  std::string method = "POST";
  std::string url;
  std::vector<Header> headers;  // sent in this order; names and values are checked (TransportError)
  std::string body;             // sent as is when not empty, or for POST
};

struct ClientOptions {
  // Bounds each whole exchange, from connecting until the last byte of the
  // reply body, streamed bodies included. Zero means no bound.
  std::chrono::milliseconds timeout{120'000};
  // Redirects followed per request; 0 returns a redirect as the reply.
  std::uint32_t max_redirects = 10;
  // Sent as the User-Agent header when not empty.
  std::string user_agent;
  // How much of a streamed body may wait unread before the transfer pauses
  // until the reader catches up.
  std::size_t stream_buffer_bytes = std::size_t{1} << 20;
  // Bounds a body read whole (send, start, ReplyStream::read_all), so that a
  // huge or endless reply cannot take all memory: past it the transfer ends
  // with the failure "reply body too large (more than {} bytes)". Bodies read
  // piece by piece are not bounded. Zero means no bound.
  std::size_t max_body_bytes = std::size_t{64} << 20;
  // Speak HTTP/2 only: from the first byte over http (as gRPC does without
  // TLS), negotiated over https.
  bool is_http2_only = false;
  // For URLs the application did not choose itself (egress.hpp): checks
  // every hop's URL and every address before connecting, and ignores proxy
  // settings. Null: no checks.
  std::shared_ptr<const EgressGuard> egress_guard;
  // Send URL paths exactly as given: no "." or ".." segment is squashed, as
  // signed requests need (the signature covers the path as written).
  bool is_path_as_is = false;
};

// A failure of the exchange itself rather than an HTTP status: a URL or header
// that cannot be sent, name resolution, connecting, TLS, the total timeout, a
// connection that broke off. The text is the client's own description.
class TransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A whole reply. A body that broke off after the head had arrived is no
// TransportError of the exchange: `body_error` then describes the failure and
// `body` holds the bytes that did arrive.
struct Reply {
  int status = 0;
  std::vector<Header> headers;
  std::string body;
  std::optional<std::string> body_error;
  // The body went past ClientOptions::max_body_bytes: `body_error` says so,
  // and `body` holds its first bytes, which are sound (nothing broke off).
  bool is_body_over_limit = false;
  std::vector<Header> trailers;  // trailing headers after the body (HTTP/2 trailers)
};

// A transfer started by Client::start. Move-only; dropping it before the
// transfer ended aborts the transfer.
class PendingReply {
 public:
  PendingReply(PendingReply&&) noexcept;
  PendingReply& operator=(PendingReply&&) noexcept;
  ~PendingReply();

  // True once wait() would return without blocking.
  bool is_ready() const;
  // Blocks until the whole reply has arrived. Throws TransportError when the
  // exchange failed before the reply head. REQUIRES: called at most once.
  Reply wait();

 private:
  friend class Client;
  explicit PendingReply(std::shared_ptr<detail::Transfer> transfer);
  std::shared_ptr<detail::Transfer> transfer_;
};

// A reply whose head has arrived and whose body is read as it comes in.
// Move-only; dropping it before the body ended aborts the transfer.
class ReplyStream {
 public:
  ReplyStream(ReplyStream&&) noexcept;
  ReplyStream& operator=(ReplyStream&&) noexcept;
  ~ReplyStream();

  int status() const;
  const std::vector<Header>& headers() const;

  // The next piece of the body, as it arrived; nullopt once the body ended.
  // Throws TransportError when the body broke off (reset, total timeout).
  std::optional<std::string> next_chunk();
  // The rest of the body. Throws TransportError like next_chunk, and when
  // the body goes past ClientOptions::max_body_bytes.
  std::string read_all();
  // The rest of the body as the whole reply Client::send would have given:
  // a body that broke off or went past ClientOptions::max_body_bytes is the
  // reply's `body_error` (and `is_body_over_limit`), never a TransportError,
  // with the bytes that did arrive in `body`. Ends the transfer; the stream
  // is spent afterwards. Throws runtime::Cancelled as next_chunk does.
  Reply read_whole() &&;

 private:
  friend class Client;
  ReplyStream(std::shared_ptr<detail::Transfer> transfer, int status, std::vector<Header> headers);
  std::shared_ptr<detail::Transfer> transfer_;
  int status_ = 0;
  std::vector<Header> headers_;
};

class Client {
 public:
  // Throws TransportError when the connection pool cannot be set up.
  explicit Client(ClientOptions options = {});

  const ClientOptions& options() const;

  // Starts the exchange and returns at once.
  PendingReply start(Request request) const;
  // Sends and waits for the whole reply (start + wait).
  Reply send(Request request) const;
  // Sends and waits for the reply head; the body is then read from the stream.
  // Throws TransportError when the exchange failed before the head.
  ReplyStream open(Request request) const;

 private:
  std::shared_ptr<detail::ClientState> state_;
};

}  // namespace tarnwick::http
