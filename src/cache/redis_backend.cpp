/*
 * Keeps chat responses in Redis as encoded strings, one key per response, each key starting with a
 * fixed prefix that lets clear find them. Commands go through a shared connection manager inside
 * converting, which rethrows client failures as the cache's own error type. A missing key is a
 * plain miss, while a reply of the wrong type or a value that does not decode is an error.
 */
#include "tarnwick/cache/redis_backend.hpp"

#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "redis_client.hpp"
#include "tarnwick/cache/stored_response.hpp"
#include "tarnwick/core/contract_call.hpp"

namespace tarnwick::cache {
namespace {

std::string redis_key(std::string_view key) {
  std::string full(RedisCache::kKeyPrefix);
  full.append(key);
  return full;
}

// Runs a client operation, turning client failures into the cache's error.
template <class Operation>
decltype(auto) converting(Operation&& operation) {
  // The decltype(auto) return types pass the operation's result through unchanged, void included,
  // so the same wrapper serves get and put.
  return core::contract_call([&]() -> decltype(auto) {
    try {
      return operation();
    } catch (const redis::ClientError& error) {
      throw core::Error::other(std::string("redis cache: ") + error.what());
    }
  });
}

// Inside converting, as in clear, this can simply be thrown; get checks its reply outside
// converting and therefore wraps the text itself.
redis::ClientError wrong_shape(std::string_view what) {
  return redis::ClientError(redis::ErrorKind::kTypeError, "Response was of incompatible type", what);
}

}  // namespace

std::shared_ptr<RedisCache> RedisCache::connect(std::string_view url, RedisRetryPolicy retry,
                                                std::chrono::milliseconds timeout) {
  return converting([&] {
    // A malformed URL throws from parse_url before any socket is opened, and connecting at once
    // makes a refused password show up here instead of at the first get.
    auto manager = std::make_shared<redis::ConnectionManager>(redis::parse_url(url), retry);
    manager->connect(timeout);
    return std::make_shared<RedisCache>(std::move(manager), timeout);
  });
}

RedisCache::RedisCache(std::shared_ptr<redis::ConnectionManager> connection, std::chrono::milliseconds timeout)
    : connection_(std::move(connection)), timeout_(timeout) {}

std::shared_ptr<RedisCache> RedisCache::with_timeout(std::chrono::milliseconds timeout) const {
  // Both caches use the same manager, so they take turns on one connection and differ only in
  // their time-out.
  return std::make_shared<RedisCache>(connection_, timeout);
}

RedisCache::~RedisCache() = default;

std::optional<core::ChatResponse> RedisCache::get(std::string_view key) {
  std::shared_ptr<redis::ConnectionManager> connection = connection_;
  const redis::Reply reply = converting([&] { return connection->query({"GET", redis_key(key)}, timeout_); });
  if (reply.type == redis::Reply::Type::kNil) return std::nullopt;
  if (reply.type != redis::Reply::Type::kString) {
    throw core::Error::other(std::string("redis cache: ") + wrong_shape("(response was not a string)").what());
  }
  try {
    return decode_cached_response(reply.text);
  } catch (const StoredResponseError& error) {
    throw core::Error::other(std::string("redis cache: ") + error.what());
  }
}

void RedisCache::put(std::string_view key, const core::ChatResponse& response,
                     std::optional<std::uint64_t> time_to_live_seconds) {
  std::shared_ptr<redis::ConnectionManager> connection = connection_;
  std::vector<std::string> command = {"SET", redis_key(key), encode_cached_response(response)};
  // Redis refuses an expiry of zero, so zero is treated like no time to live: 60 appends EX 60,
  // while 0 sends a plain SET, which also drops an expiry the key had before.
  if (time_to_live_seconds && *time_to_live_seconds > 0) {
    command.push_back("EX");
    command.push_back(std::to_string(*time_to_live_seconds));
  }
  converting([&] { connection->query(command, timeout_); });
}

void RedisCache::invalidate(std::string_view key) {
  std::shared_ptr<redis::ConnectionManager> connection = connection_;
  converting([&] { connection->query({"DEL", redis_key(key)}, timeout_); });
}

void RedisCache::clear() {
  std::shared_ptr<redis::ConnectionManager> connection = connection_;
  const std::string pattern = std::string(kKeyPrefix) + "*";
  converting([&] {
    std::uint64_t cursor = 0;
    do {
      // COUNT is only a hint and a page may hold no keys before the scan is over, so the loop ends
      // on the cursor, never on an empty page.
      const redis::Reply reply = connection->query({"SCAN", std::to_string(cursor), "MATCH", pattern, "COUNT", "500"}, timeout_);
      if (reply.type != redis::Reply::Type::kArray || reply.elements.size() != 2 ||
          reply.elements[0].type != redis::Reply::Type::kString || reply.elements[1].type != redis::Reply::Type::kArray) {
        throw wrong_shape("(SCAN reply is not a cursor and a list of keys)");
      }
      const std::string& next = reply.elements[0].text;
      // This writes the next cursor straight into the loop variable; empty text or trailing
      // characters are refused.
      const auto [end, error] = std::from_chars(next.data(), next.data() + next.size(), cursor);
      if (error != std::errc() || end != next.data() + next.size()) throw wrong_shape("(SCAN cursor is not a number)");
      std::vector<std::string> remove = {"DEL"};
      for (const redis::Reply& key : reply.elements[1].elements) {
        if (key.type != redis::Reply::Type::kString) throw wrong_shape("(SCAN key is not a string)");
        // The server matched the pattern; a key outside the prefix is still
        // never passed on, whatever a server answers.
        if (key.text.starts_with(kKeyPrefix)) remove.push_back(key.text);
      }
      // The list starts with the command word, so a size of 1 means no keys, and Redis rejects a
      // DEL without keys.
      if (remove.size() > 1) connection->query(remove, timeout_);
    } while (cursor != 0);
  });
}

}  // namespace tarnwick::cache
