// A small Redis client: URL parsing, one connection shared by every copy of
// a manager handle, commands as argument lists, replies as plain values.
// hiredis encodes the commands; replies are read by our bounded reader
// (redis_reply_reader.hpp); sockets, waits and reconnection are ours, on the
// kit (runtime::wait_fd), so every wait observes the caller's cancel token
// and deadline and lets a Python main thread check for Ctrl-C.
//
// Commands of concurrent callers go over the one connection one round trip
// at a time (a FIFO lock), so replies cannot be matched to the wrong
// command. A connection is dropped, with whatever it had buffered, after
// any failure: an input/output error, a protocol error or a reply beyond
// the reader's limits, a command that timed out or whose caller was
// cancelled mid-way, bytes past the reply (a reply nobody asked for), or
// the server closing it or sending something while it was idle. The next
// command opens a new one (with the manager's retries), and a command that
// met a dead reused connection is sent once more on the new one (every
// command this client sends is idempotent: GET, SET, DEL, SCAN).
//
// Thread safety: a manager may be used from any number of threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "redis_reply_reader.hpp"
#include "tarnwick/cache/redis_backend.hpp"
#include "tarnwick/runtime/cancellable_mutex.hpp"
#include "tarnwick/runtime/wait.hpp"
#include "tarnwick/service/redaction.hpp"

namespace tarnwick::cache::redis {

// The client's kinds of error, named in its descriptions.
enum class ErrorKind {
  kInvalidClientConfig,  // a URL or setting that cannot be used
  kResponseError,        // the server answered with an error reply
  kTypeError,            // a reply of a shape the command does not expect
  kIo,                   // the operating system failed a connection
};

// A client failure. what() is the client's description: "{text}- {kind}",
// "{text} - {kind}: {detail}" with a detail, or the system's text for an
// input/output failure.
class ClientError : public std::runtime_error {
 public:
  ClientError(ErrorKind kind, std::string_view text, std::optional<std::string_view> detail = std::nullopt);
  // An input/output failure described by `text`.
  static ClientError io(std::string_view text);
  ErrorKind kind() const noexcept { return kind_; }

 private:
  struct Described {};
  ClientError(Described, ErrorKind kind, std::string description)
      : std::runtime_error(std::move(description)), kind_(kind) {}
  ErrorKind kind_;
};

// What a URL says about where and how to connect.
struct ConnectionSettings {
  bool is_unix = false;
  std::string host;         // TCP: the host name or address (IPv6 without brackets)
  std::uint16_t port = 6379;
  std::string socket_path;  // unix: the socket's file path
  std::int64_t database = 0;
  std::optional<std::string> user;
  std::optional<std::string> password;
  // The password as the URL wrote it and as it is sent: a server may quote
  // the AUTH command back in its error, and no text of the client shows it.
  service::Credentials credentials;
};

// Reads "redis://[[user]:password@]host[:port][/db]" and the unix forms
// "unix:///path?db=N&user=U&pass=P" ("redis+unix" alike). Throws ClientError
// of kind kInvalidClientConfig: "Redis URL did not parse" (not a URL, or
// another scheme), "Missing hostname", "Missing path", "Invalid database
// number", "Username is not valid UTF-8 string", "Password is not valid UTF-8
// string", and for "rediss" a text saying TLS is not available. Error texts
// the server sends are quoted with the password redacted.
ConnectionSettings parse_url(std::string_view url);

class Connection;

// The longest error text of a server quoted in a ClientError, in bytes.
inline constexpr std::size_t kMaxQuotedErrorBytes = 1024;

class ConnectionManager {
 public:
  ConnectionManager(ConnectionSettings settings, RedisRetryPolicy retry);
  ~ConnectionManager();
  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;

  // Opens the connection now unless one is up, retrying as the policy says;
  // each attempt gives up after `timeout`. Throws ClientError (the last
  // attempt's) or runtime::Cancelled.
  void connect(std::chrono::milliseconds timeout);
  // Sends one command and returns its reply, within `timeout` from the call
  // (waiting for the connection and reconnecting included). An error reply
  // throws ClientError kResponseError; the connection stays up. Throws
  // ClientError (kIo "timed out after N ms" when the time is up) or
  // runtime::Cancelled.
  Reply query(const std::vector<std::string>& arguments, std::chrono::milliseconds timeout);

 private:
  void connect_locked(runtime::Deadline deadline, std::chrono::milliseconds timeout);

  const ConnectionSettings settings_;
  const RedisRetryPolicy retry_;
  runtime::CancellableMutex mutex_;
  std::unique_ptr<Connection> connection_;  // guarded by mutex_
};

}  // namespace tarnwick::cache::redis
