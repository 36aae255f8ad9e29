// RedisCache: chat responses kept in a Redis server under the key prefix
// "tarnwick:cache:", shared by every process pointed at that server. The
// value of "tarnwick:cache:" + key is the stored response encoding
// (stored_response.hpp).
//
// The cache only ever sends GET, SET (put), DEL and SCAN, and only for keys
// under the prefix: clear walks the prefix with SCAN (MATCH
// "tarnwick:cache:*", COUNT 500) and removes each batch with one DEL; it
// never empties the database, which other tenants share.
//
// Failures throw core::Error Other "redis cache: " + the client's
// description (for a stored value that does not decode, the decoder's text;
// the value stays). Operations block the calling thread; every wait observes
// the current cancel token, and a call under a cancelled token does not start.
// Each command has a time-out (10 s unless set): waiting for the shared
// connection, setting it up again and the round trip must all end within
// it, or the command fails with "redis cache: timed out after N ms" and the
// connection is dropped. A cancelled command drops the connection too.
//
// Thread safety: one cache may be used from any number of threads; every
// operation shares the one connection (see connect).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "tarnwick/core/model.hpp"

namespace tarnwick::cache {

namespace redis {
class ConnectionManager;
}  // namespace redis

// How a connection is (re-)established: up to `max_retries` more attempts
// after the first, the n-th (from 0) after a wait drawn between half and all
// of `factor` times 2 to the n.
struct RedisRetryPolicy {
  unsigned max_retries = 6;
  std::chrono::milliseconds factor{100};
};

class RedisCache {
 public:
  static constexpr std::string_view kKeyPrefix = "tarnwick:cache:";
  static constexpr std::chrono::milliseconds kDefaultTimeout{10000};

  // Parses `url` ("redis://[[user]:password@]host[:port][/db]",
  // "unix:///path?db=N&user=U&pass=P", "redis+unix:..."; "rediss" is
  // refused: connections are never encrypted) and waits until the first
  // connection is up: reached, authenticated and on its database. Later
  // failures drop the connection and the next operation opens a new one
  // with the same retries. Each attempt to connect gives up after `timeout`.
  static std::shared_ptr<RedisCache> connect(std::string_view url, RedisRetryPolicy retry = {},
                                             std::chrono::milliseconds timeout = kDefaultTimeout);

  // REQUIRES: timeout > 0.
  explicit RedisCache(std::shared_ptr<redis::ConnectionManager> connection,
                      std::chrono::milliseconds timeout = kDefaultTimeout);
  ~RedisCache();
  RedisCache(const RedisCache&) = delete;
  RedisCache& operator=(const RedisCache&) = delete;

  // The response stored under `key`, or nullopt when the server has none.
  std::optional<core::ChatResponse> get(std::string_view key);
  // Stores `response` under `key`, replacing what was there; with a time to
  // live of one second or more the entry expires that long after (SET ... EX),
  // without one (or with 0) it never does.
  void put(std::string_view key, const core::ChatResponse& response,
           std::optional<std::uint64_t> time_to_live_seconds = std::nullopt);
  // Removes the entry under `key`; an absent key is no error.
  void invalidate(std::string_view key);
  // Removes every key under the prefix, batch by batch; on a failure the
  // batches removed before it stay removed.
  void clear();

  // A cache over this one's connection whose commands time out after
  // `timeout`. REQUIRES: timeout > 0.
  std::shared_ptr<RedisCache> with_timeout(std::chrono::milliseconds timeout) const;
  std::chrono::milliseconds timeout() const noexcept { return timeout_; }

 private:
  std::shared_ptr<redis::ConnectionManager> connection_;
  std::chrono::milliseconds timeout_;
};

}  // namespace tarnwick::cache
