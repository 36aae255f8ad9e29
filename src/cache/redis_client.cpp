/*
 * Talks to a Redis server over TCP or a Unix socket, one command and one reply at a time.
 * parse_url turns a URL into settings, from which ConnectionManager opens a Connection, logs in,
 * selects the database and then passes commands under its mutex. Replies are matched to commands
 * purely by order, so a connection that may have stopped mid-reply is dropped, never reused.
 * Sockets are non-blocking, and waits for readiness go through wait_ready, which applies the
 * operation's deadline and lets a cancelled caller out. The kind of a ClientError decides whether
 * connecting is tried again.
 */
#include "redis_client.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <hiredis/hiredis.h>

#include <system_error>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include "tarnwick/resilience/retry.hpp"
#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/fd_wait.hpp"
#include "tarnwick/runtime/runtime.hpp"
#include "tarnwick/runtime/sleep.hpp"
#include "tarnwick/text/boundaries.hpp"
#include "tarnwick/text/utf8.hpp"
#include "tarnwick/text/text_rules.hpp"

namespace tarnwick::cache::redis {
namespace {

// The switch has no default, so a compiler can warn when a new kind lacks a name; the last return
// only serves values outside the enumeration.
std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kInvalidClientConfig: return "InvalidClientConfig";
    case ErrorKind::kResponseError: return "ResponseError";
    case ErrorKind::kTypeError: return "TypeError";
    case ErrorKind::kIo: return "IoError";
  }
  return "Unknown";
}

ClientError config_error(std::string_view text) { return ClientError(ErrorKind::kInvalidClientConfig, text); }

// ---- URL --------------------------------------------------------------------

std::int64_t database_number(std::string_view text) {
  std::int64_t number = 0;
  // The whole text must be digits with an optional minus: "3x" stops before the end and fails, as
  // does empty text. "-1" parses, and it is then up to the server to refuse it.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size()) throw config_error("Invalid database number");
  return number;
}

// Empty text means no credential, so a URL with ":secret@" yields a password without a user. The
// UTF-8 check comes after decoding because percent escapes can produce arbitrary bytes.
std::optional<std::string> credential(std::string_view encoded, bool plus_is_space, std::string_view invalid_text) {
  if (encoded.empty()) return std::nullopt;
  std::string decoded = text::percent_decode(encoded, plus_is_space);
  if (!text::is_valid_utf8(decoded)) throw config_error(invalid_text);
  return decoded;
}

// Apart from the scheme, which is copied to lower its case, the text fields are views into the URL
// given to split_url and are valid only as long as that text.
struct UrlParts {
  std::string scheme;
  bool has_authority = false;
  std::string_view userinfo;
  bool has_userinfo = false;
  std::string_view host;
  std::optional<std::uint16_t> port;
  std::string_view path;
  std::string_view query;
};

// The generic URL syntax, as far as Redis URLs use it. nullopt when the text
// is not a URL.
std::optional<UrlParts> split_url(std::string_view url) {
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return std::nullopt;
  }
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  UrlParts parts;
  for (std::size_t idx = 0; idx < colon; ++idx) {
    const char c = url[idx];
    const bool is_alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool is_other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    // A scheme starts with a letter; digits, plus, minus and dot are accepted only after it.
    if (!is_alpha && (idx == 0 || !is_other)) return std::nullopt;
    parts.scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  std::string_view rest = url.substr(colon + 1);
  rest = rest.substr(0, rest.find('#'));
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    parts.query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    parts.path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    parts.has_authority = true;
    // The last @ separates the user information, so a password may contain a raw one: ":p@ss@host"
    // splits into ":p@ss" and "host". A raw slash would already have ended the authority.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      parts.userinfo = authority.substr(0, at);
      parts.has_userinfo = true;
      authority.remove_prefix(at + 1);
    }
    std::string_view port_text;
    bool has_port = false;
    // Brackets keep the colons of an IPv6 address apart from the port's: "[::1]:6380" gives the
    // host "::1" and the port text "6380". After the closing bracket only a colon may follow.
    if (authority.starts_with('[')) {
      const std::size_t close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      parts.host = authority.substr(1, close - 1);
      if (parts.host.empty()) return std::nullopt;
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return std::nullopt;
        port_text = after.substr(1);
        has_port = true;
      }
    } else {
      const std::size_t port_colon = authority.rfind(':');
      parts.host = authority.substr(0, port_colon);
      if (port_colon != std::string_view::npos) {
        port_text = authority.substr(port_colon + 1);
        has_port = true;
      }
      if (parts.host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    }
    // "host:" with nothing after the colon counts as having no port, which leaves the default to
    // parse_url.
    if (has_port && !port_text.empty()) {
      unsigned value = 0;
      const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
      if (error != std::errc() || end != port_text.data() + port_text.size() || value > 65535) return std::nullopt;
      parts.port = static_cast<std::uint16_t>(value);
    }
    if (has_port && parts.host.empty()) return std::nullopt;
  } else {
    parts.path = rest;
  }
  return parts;
}

// The first value of `name` among the query's pairs, form-decoded.
std::optional<std::string_view> query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t equals = pair.find('=');
    const std::string_view key = pair.substr(0, equals);
    if (text::percent_decode(key, true) == name) {
      // Only the name was decoded for the comparison. The value is returned as written, so the
      // caller decodes it exactly once and can also register the raw form of a password for
      // redaction. A name without an equals sign has an empty value.
      return equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
    }
  }
  return std::nullopt;
}

// ---- sockets ------------------------------------------------------------------

std::string system_text(int error_number) { return std::strerror(error_number); }

// How long the waits of one operation may last: until `deadline`, which
// is `timeout` after the operation began (for the error's text).
struct TimeBudget {
  // An absolute point in time, so that successive waits share one allowance instead of each
  // starting a new one.
  runtime::Deadline deadline;
  std::chrono::milliseconds timeout;
};

ClientError timed_out(const TimeBudget& budget) {
  return ClientError::io("timed out after " + std::to_string(budget.timeout.count()) + " ms");
}

// Waits until `fd` is ready for `event`. Throws ClientError when the budget
// runs out, runtime::Cancelled when the current token is cancelled (Ctrl-C
// on a Python main thread included), ClientError when the wait fails.
void wait_ready(int fd, runtime::FdEvent event, const TimeBudget& budget) {
  bool is_ready = false;
  try {
    is_ready = runtime::wait_fd(fd, event, budget.deadline);
  } catch (const std::system_error& error) {
    throw ClientError::io(system_text(error.code().value()));
  }
  if (!is_ready) throw timed_out(budget);
}

// The connection died under a command: worth one more try on a new one.
class ConnectionLost : public ClientError {
 public:
  // The copy keeps the I/O kind, so code that catches ClientError sees an ordinary I/O failure,
  // and a loss during login is retried by connect_locked like any other.
  explicit ConnectionLost(const ClientError& error) : ClientError(error) {}
};

// Owns a descriptor until release hands it on, so each early return or exception while connecting
// closes it. A value of -1 means nothing is owned, which is what a move or a release leaves
// behind.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&&) = delete;
  int fd() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Connects a non-blocking socket to `address`; returns 0 or the error number.
int connect_socket(Socket& socket, const sockaddr* address, socklen_t length, const TimeBudget& budget) {
  if (::connect(socket.fd(), address, length) == 0) return 0;
  if (errno != EINPROGRESS && errno != EAGAIN) return errno;
  // Running out of time throws here instead of returning an error number, so open_tcp does not go
  // on to the next address with a spent budget.
  wait_ready(socket.fd(), runtime::FdEvent::kWritable, budget);
  int error = 0;
  socklen_t error_length = sizeof error;
  // Becoming writable only says that the attempt has ended; SO_ERROR tells whether it succeeded.
  if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &error_length) != 0) return errno;
  return error;
}

int open_tcp(const ConnectionSettings& settings, const TimeBudget& budget) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(settings.port);
  const int lookup = ::getaddrinfo(settings.host.c_str(), port.c_str(), &hints, &found);
  if (lookup != 0) {
    throw ClientError::io(std::string("failed to lookup address information: ") + ::gai_strerror(lookup));
  }
  // Frees the address list on every way out, including a time-out or cancellation thrown from
  // connect_socket.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  // Each failed address overwrites this, so the error finally reported is that of the last one
  // tried.
  int last_error = ECONNREFUSED;
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    Socket socket(::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address->ai_protocol));
    if (socket.fd() < 0) {
      last_error = errno;
      continue;
    }
    last_error = connect_socket(socket, address->ai_addr, address->ai_addrlen, budget);
    if (last_error == 0) {
      // Commands are short and each waits for its reply, so they should leave at once instead of
      // being held back for more data. The result is ignored because the connection works without
      // the option.
      const int on = 1;
      ::setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      return socket.release();
    }
  }
  throw ClientError::io(system_text(last_error));
}

int open_unix(const ConnectionSettings& settings, const TimeBudget& budget) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The comparison leaves room for the terminating zero, which the zeroed structure supplies. A
  // zero byte inside the path, which "%00" in a URL can produce, would cut the name short, so it
  // is refused with the same error.
  if (settings.socket_path.size() >= sizeof address.sun_path ||
      settings.socket_path.find('\0') != std::string::npos) {
    throw ClientError::io(system_text(ENAMETOOLONG));
  }
  std::memcpy(address.sun_path, settings.socket_path.data(), settings.socket_path.size());
  Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (socket.fd() < 0) throw ClientError::io(system_text(errno));
  const int error = connect_socket(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address, budget);
  if (error != 0) throw ClientError::io(system_text(error));
  return socket.release();
}

std::string format_command(const std::vector<std::string>& arguments) {
  std::vector<const char*> pointers;
  std::vector<std::size_t> lengths;
  for (const std::string& argument : arguments) {
    // Lengths travel with the pointers, so keys and values may contain spaces, line breaks or zero
    // bytes. The pointers refer to the caller's strings, which stay unchanged until the command is
    // formatted.
    pointers.push_back(argument.data());
    lengths.push_back(argument.size());
  }
  char* formatted = nullptr;
  const int length = ::redisFormatCommandArgv(&formatted, static_cast<int>(arguments.size()), pointers.data(), lengths.data());
  if (length < 0 || formatted == nullptr) throw std::bad_alloc();
  std::string command(formatted, static_cast<std::size_t>(length));
  ::redisFreeCommand(formatted);
  return command;
}

// At most kMaxQuotedErrorBytes of the server's text, cut at a character
// boundary, with a mark where it was cut.
std::string quoted_error_text(std::string_view text) {
  if (text.size() <= kMaxQuotedErrorBytes) return std::string(text);
  // When the limit falls inside a multi-byte character the cut moves back before it, and the
  // reported remainder counts from the actual cut.
  const std::size_t cut = text::boundary_at_or_before(text, kMaxQuotedErrorBytes);
  return std::string(text.substr(0, cut)) + "... (" + std::to_string(text.size() - cut) + " more bytes)";
}

// The server's error, the password redacted before the quote is cut, so
// that no cut leaves a part of it.
ClientError error_reply(const Reply& reply, const service::Credentials& credentials) {
  return ClientError(ErrorKind::kResponseError, "An error was signalled by the server",
                     quoted_error_text(credentials.redact(reply.text)));
}

}  // namespace

// With a detail the message reads like "Response was of incompatible type - TypeError: (response
// was not a string)". The delegated constructor takes the finished text.
ClientError::ClientError(ErrorKind kind, std::string_view text, std::optional<std::string_view> detail)
    : ClientError(Described{}, kind, detail ? std::string(text) + " - " + std::string(kind_name(kind)) + ": " + std::string(*detail)
                               : std::string(text) + "- " + std::string(kind_name(kind))) {}

// Uses the text as it is, without the name of the kind that the public constructor adds.
ClientError ClientError::io(std::string_view text) { return ClientError(Described{}, ErrorKind::kIo, std::string(text)); }

ConnectionSettings parse_url(std::string_view url) {
  const std::optional<UrlParts> parts = split_url(url);
  const bool is_redis = parts && (parts->scheme == "redis" || parts->scheme == "rediss");
  const bool is_unix = parts && (parts->scheme == "unix" || parts->scheme == "redis+unix");
  // The message leaves the URL out, since it may contain a password.
  if (!is_redis && !is_unix) throw config_error("Redis URL did not parse");
  ConnectionSettings settings;
  if (is_redis) {
    // The scheme is recognised only to be refused with a clear reason, so a caller who asked for
    // encryption never gets a plain connection.
    if (parts->scheme == "rediss") throw config_error("TLS connections are not available: this client never encrypts");
    if (parts->host.empty()) throw config_error("Missing hostname");
    settings.host = std::string(parts->host);
    settings.port = parts->port.value_or(6379);
    if (parts->has_userinfo) {
      const std::size_t colon = parts->userinfo.find(':');
      // Without a colon the whole text is the user name and no password is set, in which case
      // Connection::open sends no AUTH at all.
      settings.user = credential(parts->userinfo.substr(0, colon), false, "Username is not valid UTF-8 string");
      if (colon != std::string_view::npos) {
        settings.password = credential(parts->userinfo.substr(colon + 1), false, "Password is not valid UTF-8 string");
        // Both spellings are registered for redaction, since an error text could quote either:
        // "p%40ss" as written and "p@ss" as decoded.
        settings.credentials.add(parts->userinfo.substr(colon + 1));
        if (settings.password) settings.credentials.add(*settings.password);
      }
    }
    // Slashes are dropped, so "/2" and "/2/" both select database 2, and a lone "/" keeps the
    // default.
    std::string database;
    for (const char c : parts->path) {
      if (c != '/') database.push_back(c);
    }
    if (!database.empty()) settings.database = database_number(database);
    return settings;
  }
  settings.is_unix = true;
  settings.socket_path = text::percent_decode(parts->path, false);
  if (settings.socket_path.empty()) throw config_error("Missing path");
  // A "db" without a value is an error, not the default, because empty text is no number.
  if (const auto database = query_value(parts->query, "db")) settings.database = database_number(text::percent_decode(*database, true));
  if (const auto user = query_value(parts->query, "user")) {
    settings.user = credential(*user, true, "Username is not valid UTF-8 string");
  }
  if (const auto password = query_value(parts->query, "pass")) {
    settings.password = credential(*password, true, "Password is not valid UTF-8 string");
    settings.credentials.add(*password);
    if (settings.password) settings.credentials.add(*settings.password);
  }
  return settings;
}

// ---- one connection -----------------------------------------------------------

class Connection {
 public:
  static std::unique_ptr<Connection> open(const ConnectionSettings& settings, const TimeBudget& budget) {
    auto connection = std::unique_ptr<Connection>(
        new Connection(settings.is_unix ? open_unix(settings, budget) : open_tcp(settings, budget)));
    // AUTH has to come first, as a server that demands a password refuses SELECT before it. The
    // connection already owns its descriptor, so a refusal thrown from here closes it.
    if (settings.password) {
      std::vector<std::string> auth = {"AUTH"};
      if (settings.user) auth.push_back(*settings.user);
      auth.push_back(*settings.password);
      connection->checked_round_trip(format_command(auth), budget, settings.credentials);
    }
    // A new Redis connection starts in database 0, so selecting it would only cost a round trip.
    if (settings.database != 0) {
      connection->checked_round_trip(format_command({"SELECT", std::to_string(settings.database)}), budget,
                                     settings.credentials);
    }
    return connection;
  }

  ~Connection() { ::close(fd_); }

  // True when the server closed the connection (or sent something nobody
  // asked for) while it was idle, or the last reply came with bytes past
  // it: it cannot carry a command any more. In a child of fork() the
  // connection is the parent's, whose commands and replies would mix with
  // the child's: the child lets go of its copy and opens its own.
  bool is_out_of_step() const {
    // Checked first, so a forked child judges the connection by its process number alone and never
    // by the state of the shared socket.
    if (owner_ != ::getpid()) return true;
    if (reader_.has_buffered_bytes()) return true;
    pollfd entry{fd_, POLLIN, 0};
    // The zero time-out makes this return at once. A closed peer shows up as readable, and a
    // failed poll returns -1, so anything but 0 means the connection should go.
    return ::poll(&entry, 1, 0) != 0;
  }

  // Sends one encoded command and reads its one reply. Any exception but a
  // ClientError of kind kResponseError leaves the connection unusable:
  // ConnectionLost when the server closed it or reset it.
  Reply round_trip(const std::string& command, const TimeBudget& budget) {
    std::size_t sent = 0;
    while (sent < command.size()) {
      // May take only part of the command, hence the running offset. MSG_NOSIGNAL turns a write to
      // a dead peer into EPIPE instead of a signal that would end the process. An interrupted call
      // matches no branch and is simply repeated.
      const ssize_t written = ::send(fd_, command.data() + sent, command.size() - sent, MSG_NOSIGNAL);
      if (written >= 0) {
        sent += static_cast<std::size_t>(written);
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait_ready(fd_, runtime::FdEvent::kWritable, budget);
      } else if (errno == EPIPE || errno == ECONNRESET) {
        throw ConnectionLost(ClientError::io(system_text(errno)));
      } else if (errno != EINTR) {
        throw ClientError::io(system_text(errno));
      }
    }
    for (;;) {
      try {
        // Yields nothing until a complete reply is buffered, so a reply of 40000 bytes needs at
        // least three reads of 16384. Bytes after the reply remain in the reader, where
        // is_out_of_step finds them.
        if (std::optional<Reply> reply = reader_.next()) return std::move(*reply);
      } catch (const ProtocolError& error) {
        throw ClientError::io(error.what());
      }
      char buffer[16384];
      const ssize_t received = ::recv(fd_, buffer, sizeof buffer, 0);
      if (received > 0) {
        reader_.feed(std::string_view(buffer, static_cast<std::size_t>(received)));
      } else if (received == 0) {
        throw ConnectionLost(ClientError::io("connection closed by server"));
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait_ready(fd_, runtime::FdEvent::kReadable, budget);
      } else if (errno == ECONNRESET) {
        throw ConnectionLost(ClientError::io(system_text(errno)));
      } else if (errno != EINTR) {
        throw ClientError::io(system_text(errno));
      }
    }
  }

  // Serves the setup commands, where an error reply ends the connection attempt.
  // ConnectionManager::query calls round_trip directly, because there an error reply must not cost
  // the connection.
  Reply checked_round_trip(const std::string& command, const TimeBudget& budget,
                           const service::Credentials& credentials) {
    Reply reply = round_trip(command, budget);
    if (reply.type == Reply::Type::kError) throw error_reply(reply, credentials);
    return reply;
  }

 private:
  explicit Connection(int fd) : fd_(fd) {}

  const int fd_;
  const pid_t owner_ = ::getpid();  // the process that opened it
  ReplyReader reader_;
};

// ---- the manager ----------------------------------------------------------------

ConnectionManager::ConnectionManager(ConnectionSettings settings, RedisRetryPolicy retry)
    : settings_(std::move(settings)), retry_(retry) {}

// Defined here because destroying the held connection needs the complete Connection type.
ConnectionManager::~ConnectionManager() = default;

// Has no overall deadline: the time-out limits each attempt, and the retry policy limits how many
// there are. It does nothing when a connection already exists.
void ConnectionManager::connect(std::chrono::milliseconds timeout) {
  runtime::MutexGuard guard = mutex_.lock();
  if (!connection_) connect_locked(runtime::Deadline::never(), timeout);
}

// The caller must hold mutex_. connection_ is assigned only once login and database selection have
// succeeded, so after a throw it is still empty.
void ConnectionManager::connect_locked(runtime::Deadline deadline, std::chrono::milliseconds timeout) {
  // Half of `factor` doubled at each retry, lengthened by up to as much
  // again: the n-th wait is drawn between half and all of factor * 2^n.
  const resilience::RetryPolicy policy{.max_times = retry_.max_retries,
                                       .min_delay = resilience::Duration(retry_.factor) / 2,
                                       .max_delay = resilience::Duration::max(),
                                       .factor = 2.0F,
                                       .jitter = true};
  // Created at the first failure and kept across attempts so the waits grow: a factor worth 100 ms
  // gives a first wait of 50 to 100 ms, then 100 to 200 ms.
  std::optional<resilience::BackoffSchedule> schedule;
  for (;;) {
    std::optional<resilience::Duration> wait;
    try {
      // Each attempt within the time-out, and within the command's time.
      connection_ = Connection::open(settings_, {runtime::earliest(deadline, runtime::Deadline::after(timeout)), timeout});
      return;
    } catch (const ClientError& error) {
      // Only a failure to reach the server is worth another try: a refused
      // password or database stays refused.
      if (error.kind() != ErrorKind::kIo || deadline.has_passed()) throw;
      if (!schedule) schedule.emplace(policy, resilience::fresh_backoff_seed());
      wait = schedule->next_wait();
      // No wait means the retries are used up, so the failure just caught is what the caller sees.
      if (!wait) throw;
    }
    // The mutex stays held during the sleep, so other callers of query queue up until their own
    // deadlines pass.
    runtime::sleep_for(*wait);
  }
}

// Encodes the command once, before taking the lock, so a second try sends the same bytes. The
// server may have run the command before the connection was lost, so commands passed here must
// bear running twice, as GET, SET and DEL do.
Reply ConnectionManager::query(const std::vector<std::string>& arguments, std::chrono::milliseconds timeout) {
  const std::string command = format_command(arguments);
  // One budget covers waiting for the mutex, reconnecting, sending and receiving; a second try
  // does not get fresh time.
  const TimeBudget budget{runtime::Deadline::after(timeout), timeout};
  std::optional<runtime::MutexGuard> guard = mutex_.lock(budget.deadline);
  if (!guard) throw timed_out(budget);
  if (connection_ && connection_->is_out_of_step()) connection_.reset();
  // Remembered before the loop, because connection_ is replaced inside it. A connection opened by
  // this very call that is lost at once is reported, not retried.
  const bool is_reused = connection_ != nullptr;
  for (bool is_retry = false;; is_retry = true) {
    if (!connection_) connect_locked(budget.deadline, timeout);
    Reply reply;
    try {
      reply = connection_->round_trip(command, budget);
    } catch (const ConnectionLost&) {
      connection_.reset();
      // A reused connection may have died unseen (a server restart between
      // two commands): one more try on a fresh one.
      if (is_reused && !is_retry) continue;
      throw;
    } catch (...) {
      // Whatever it was (a time-out, a cancelled caller, a reply that broke
      // the protocol), the connection may be mid-reply: it goes.
      connection_.reset();
      throw;
    }
    // Bytes past the reply: the server answered something nobody asked.
    if (connection_->is_out_of_step()) connection_.reset();
    // Checked after the connection has been dealt with: an error is still a complete reply, so the
    // connection stays for the next command.
    if (reply.type == Reply::Type::kError) throw error_reply(reply, settings_.credentials);
    return reply;
  }
}

}  // namespace tarnwick::cache::redis
