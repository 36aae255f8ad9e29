/*
 * Checks the Redis cache against a real server that each test starts for itself, and its URL
 * parser against a table that needs no server. Values go in through the cache and are often
 * inspected with the server's raw commands, which use a separate connection and so show what is
 * really stored. Each server is declared before the caches that use it and therefore outlives
 * them. Failures are compared as text through a helper that catches only the library's own error
 * type, so any other exception fails the test.
 */
#include "tarnwick/cache/redis_backend.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cache/redis_server.hpp"
#include "cache/sample_responses.hpp"
#include "redis_client.hpp"
#include "tarnwick/cache/stored_response.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/runtime/cancel.hpp"

namespace tarnwick::cache {
namespace {

using testing::error_text;
using testing::RedisServer;
using testing::reply;

TEST(RedisUrl, FormsAndRefusals) {
  // The defaults are what the parser must report for parts a URL leaves out, such as port 6379 and
  // database 0. Rows are filled by position, so the order of the fields matters, and a refusal row
  // gives only the URL and its error.
  struct Case {
    std::string url;
    std::string error;  // empty: parses
    std::string host = "";
    int port = 6379;
    std::string socket_path = "";
    std::int64_t database = 0;
    std::optional<std::string> user = std::nullopt;
    std::optional<std::string> password = std::nullopt;
  };
  // User, password and query values are percent-decoded: "s%40cret" becomes "s@cret" and "p%2Bq"
  // becomes "p+q". The scheme is matched without regard to case, and an IPv6 host loses its
  // brackets.
  const std::vector<Case> cases = {
      {"redis://localhost", "", "localhost", 6379, "", 0, {}, {}},
      {"REDIS://h:7000/3", "", "h", 7000, "", 3, {}, {}},
      {"redis://h:7000/", "", "h", 7000, "", 0, {}, {}},
      {"redis://:s%40cret@h/1", "", "h", 6379, "", 1, {}, "s@cret"},
      {"redis://al%20ice:pw@h", "", "h", 6379, "", 0, "al ice", "pw"},
      {"redis://[::1]:6380", "", "::1", 6380, "", 0, {}, {}},
      {"unix:///tmp/r.sock?db=2&user=u&pass=p%2Bq", "", "", 6379, "/tmp/r.sock", 2, "u", "p+q"},
      {"redis+unix:///var/run/redis.sock", "", "", 6379, "/var/run/redis.sock", 0, {}, {}},
      {"http://h", "Redis URL did not parse- InvalidClientConfig"},
      {"not a url", "Redis URL did not parse- InvalidClientConfig"},
      {"redis://h:99999", "Redis URL did not parse- InvalidClientConfig"},
      {"redis://", "Missing hostname- InvalidClientConfig"},
      {"redis://h/x", "Invalid database number- InvalidClientConfig"},
      {"redis://%ff@h", "Username is not valid UTF-8 string- InvalidClientConfig"},
      {"redis://u:%c0%80@h", "Password is not valid UTF-8 string- InvalidClientConfig"},
      {"unix://", "Missing path- InvalidClientConfig"},
      {"unix:///s?db=two", "Invalid database number- InvalidClientConfig"},
      {"rediss://h", "TLS connections are not available: this client never encrypts- InvalidClientConfig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    try {
      const redis::ConnectionSettings settings = redis::parse_url(c.url);
      // Reached only when the URL parsed, so a row that expects an error fails here.
      EXPECT_EQ(c.error, "");
      EXPECT_EQ(settings.is_unix, !c.socket_path.empty());
      EXPECT_EQ(settings.host, c.host);
      EXPECT_EQ(settings.port, c.port);
      EXPECT_EQ(settings.socket_path, c.socket_path);
      EXPECT_EQ(settings.database, c.database);
      EXPECT_EQ(settings.user, c.user);
      EXPECT_EQ(settings.password, c.password);
    } catch (const redis::ClientError& error) {
      // A row that should have parsed has an empty error and fails here with the parser's text.
      EXPECT_EQ(error.what(), c.error);
    }
  }
  // Through connect, the parser's error arrives as the library's own type with "other: redis
  // cache: " in front.
  EXPECT_EQ(error_text([] { RedisCache::connect("ftp://x"); }),
            "other: redis cache: Redis URL did not parse- InvalidClientConfig");
}

TEST(RedisCache, StoresReadsAndRemovesUnderThePrefix) {
  RedisServer server;
  auto cache = RedisCache::connect(server.url());
  EXPECT_EQ(cache->get("k"), std::nullopt);

  cache->put("k", cache::testing::full_response());
  EXPECT_EQ(cache->get("k"), cache::testing::full_response());
  // Pins the stored form: the key is the prefix plus the caller's key, and the value is exactly
  // the encoder's bytes. Changing either makes existing entries unreachable or unreadable.
  EXPECT_EQ(server.raw({"GET", "tarnwick:cache:k"}), encode_cached_response(cache::testing::full_response()));
  // Redis answers -1 for a key that exists and has no expiry.
  EXPECT_EQ(server.raw({"TTL", "tarnwick:cache:k"}), "-1");

  // The empty key is the prefix itself.
  server.raw({"SET", "tarnwick:cache:", encode_cached_response(reply("bare"))});
  EXPECT_EQ(cache->get(""), reply("bare"));

  cache->invalidate("k");
  // Removing a key that was never stored is not an error.
  cache->invalidate("never-stored");
  EXPECT_EQ(cache->get("k"), std::nullopt);
}

TEST(RedisCache, PutAppliesTheTimeToLive) {
  RedisServer server;
  auto cache = RedisCache::connect(server.url());
  cache->put("a", reply("x"), 3600);
  // Redis reports the whole seconds left, so the value may already be below 3600; the lower bound
  // leaves room for a slow run.
  const int ttl = std::stoi(server.raw({"TTL", "tarnwick:cache:a"}));
  EXPECT_GT(ttl, 3000);
  EXPECT_LE(ttl, 3600);
  // Zero means the opposite of what it means in the memory embedding cache, where such an entry
  // misses at once.
  cache->put("b", reply("x"), 0);  // no expiry
  EXPECT_EQ(server.raw({"TTL", "tarnwick:cache:b"}), "-1");
}

TEST(RedisCache, ClearRemovesOnlyPrefixedKeysInBatches) {
  RedisServer server;
  auto cache = RedisCache::connect(server.url());

  // The counts must cover only the clear that follows, so they are reset right before it.
  server.reset_stats();
  cache->clear();  // nothing to remove: one SCAN from cursor 0, no DEL
  EXPECT_EQ(server.calls("scan"), 1);
  EXPECT_EQ(server.calls("del"), 0);

  // Many foreign keys make SCAN hand back batches without a match that
  // still carry a non-zero cursor.
  std::vector<std::string> mset = {"MSET"};
  for (int key_idx = 0; key_idx < 3000; ++key_idx) {
    mset.push_back("other:" + std::to_string(key_idx));
    mset.push_back("v");
  }
  server.raw(mset);
  // Near misses of the prefix: one lacks the final colon, one has another character in its place,
  // and one holds the prefix but not at the start.
  for (const std::string key : {"tarnwick:cache", "tarnwick:cachex", "xtarnwick:cache:1"}) server.raw({"SET", key, "keep"});
  for (int key_idx = 0; key_idx < 1200; ++key_idx) cache->put("k" + std::to_string(key_idx), reply("x"));

  server.reset_stats();
  cache->clear();
  // The 3000 foreign keys and the three near misses remain; all 1200 cached entries are gone.
  EXPECT_EQ(server.raw({"DBSIZE"}), "3003");
  EXPECT_EQ(server.raw({"GET", "tarnwick:cache"}), "keep");
  EXPECT_EQ(server.raw({"GET", "tarnwick:cachex"}), "keep");
  EXPECT_EQ(server.raw({"GET", "xtarnwick:cache:1"}), "keep");
  EXPECT_GT(server.calls("scan"), 1);
  EXPECT_GE(server.calls("del"), 1);
  EXPECT_LE(server.calls("del"), server.calls("scan"));  // one DEL per batch, never one per key
}

TEST(RedisCache, FailuresCarryTheirTextsAndLeaveTheValue) {
  RedisServer server;
  auto cache = RedisCache::connect(server.url());
  // These three bytes end before a whole response can be decoded. The failed read must not delete
  // them, whereas invalidate removes the key without decoding it.
  server.raw({"SET", "tarnwick:cache:bad", "abc"});
  EXPECT_EQ(error_text([&] { cache->get("bad"); }), "other: redis cache: io error: unexpected end of file");
  EXPECT_EQ(server.raw({"EXISTS", "tarnwick:cache:bad"}), "1");
  cache->invalidate("bad");
  EXPECT_EQ(server.raw({"EXISTS", "tarnwick:cache:bad"}), "0");

  // A list under a cache key makes the server itself refuse the read, so the error carries the
  // server's own text.
  server.raw({"RPUSH", "tarnwick:cache:list", "x"});
  EXPECT_EQ(error_text([&] { cache->get("list"); }),
            "other: redis cache: An error was signalled by the server - ResponseError: WRONGTYPE Operation "
            "against a key holding the wrong kind of value");
  EXPECT_EQ(cache->get("missing"), std::nullopt);  // the connection stays usable
}

TEST(RedisCache, ReconnectsByItselfAfterTheServerRestarts) {
  RedisServer server;
  auto cache = RedisCache::connect(server.url());
  cache->put("k", reply("before"));
  server.restart();  // a new, empty server on the same port
  // A miss, not an error, shows that the call reached the new empty server over a fresh
  // connection.
  EXPECT_EQ(cache->get("k"), std::nullopt);
  cache->put("k", reply("after"));
  EXPECT_EQ(cache->get("k"), reply("after"));

  // Down while a call is made: that call fails, the next one reconnects.
  auto quick = RedisCache::connect(server.url(), {.max_retries = 1, .factor = std::chrono::milliseconds(1)});
  // The second cache had to connect while the server was up, since connect itself fails when
  // nothing listens.
  server.stop();
  EXPECT_EQ(error_text([&] { quick->get("k"); }), "other: redis cache: Connection refused");
  server.restart();
  EXPECT_EQ(quick->get("k"), std::nullopt);
}

TEST(RedisCache, UnixSocketsDatabasesAndPasswords) {
  RedisServer server;
  auto on_socket = RedisCache::connect("unix://" + server.socket_path() + "?db=2");
  on_socket->put("u", reply("by socket"));
  // The second argument selects database 2; the same key looked up in the default database 0 must
  // not exist.
  EXPECT_EQ(server.raw({"EXISTS", "tarnwick:cache:u"}, 2), "1");
  EXPECT_EQ(server.raw({"EXISTS", "tarnwick:cache:u"}), "0");
  EXPECT_EQ(RedisCache::connect(server.url(2))->get("u"), reply("by socket"));

  // New connections need the password from here on. raw() opens one for each command and sends no
  // password, so it cannot be used below this line.
  server.raw({"CONFIG", "SET", "requirepass", "s3cret"});
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(RedisCache::connect("redis://:s3cret@" + host + "/2")->get("u"), reply("by socket"));
  EXPECT_EQ(RedisCache::connect("redis+unix://" + server.socket_path() + "?pass=s3cret&db=2")->get("u"),
            reply("by socket"));
  // A wrong password already fails in connect, before any cache call.
  const std::string refused = error_text([&] { RedisCache::connect("redis://:wrong@" + host); });
  EXPECT_TRUE(refused.starts_with("other: redis cache: An error was signalled by the server - ResponseError: WRONGPASS"))
      << refused;
  // The lambda covers both connect and get, so the test does not depend on which of them meets the
  // refusal.
  const std::string unauthenticated = error_text([&] { RedisCache::connect("redis://" + host)->get("u"); });
  EXPECT_TRUE(unauthenticated.starts_with("other: redis cache: An error was signalled by the server - ResponseError: NOAUTH"))
      << unauthenticated;
}

TEST(RedisCache, ConnectGivesUpAfterTheRetries) {
  int port = 0;
  {
    // Started only to learn a port; once this scope ends the server is stopped and connections to
    // that port are refused.
    RedisServer gone;
    port = gone.port();
  }
  // The nominal waits double from 4 ms: 4 + 8 + 16 + 32 + 64 + 128 = 252 ms. Half of that is the
  // 126 ms required below, so changing either field means working out that bound again.
  const RedisRetryPolicy retry{.max_retries = 6, .factor = std::chrono::milliseconds(4)};
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_text([&] { RedisCache::connect("redis://127.0.0.1:" + std::to_string(port), retry); }),
            "other: redis cache: Connection refused");
  // Six waits of at least half of 4, 8, ..., 128 ms each.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(126));
}

TEST(RedisCache, ACancelledCallStopsWaitingAndTheNextOneReconnects) {
  RedisServer server;
  auto cache = RedisCache::connect(server.url());
  cache->put("k", reply("v"));
  {
    // The inner blocks end each scope before the next step, so a cancellation or deadline does not
    // carry over to later calls.
    runtime::CancelScope cancelled;
    cancelled.cancel();
    EXPECT_EQ(error_text([&] { cache->get("k"); }), "cancelled");
  }
  // A frozen server keeps its connections open without answering, so only the deadline can end the
  // wait.
  server.pause();
  {
    runtime::CancelScope deadline(runtime::Deadline::after(std::chrono::milliseconds(100)));
    EXPECT_EQ(error_text([&] { cache->get("k"); }), "request timed out");
  }
  server.resume();
  // The thawed server may still answer the timed-out get on the old connection, which is why the
  // next call needs a new one.
  EXPECT_EQ(cache->get("k"), reply("v"));
}

TEST(RedisCache, ConcurrentCallsGetTheirOwnReplies) {
  RedisServer server;
  auto cache = RedisCache::connect(server.url());
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so no lock is needed; the main thread reads them
  // after the joins.
  std::vector<int> mismatches(8, 0);
  for (int thread_idx = 0; thread_idx < 8; ++thread_idx) {
    threads.emplace_back([&, thread_idx] {
      for (int round = 0; round < 50; ++round) {
        const std::string key = std::to_string(thread_idx) + ":" + std::to_string(round);
        // The text equals the key, so a reply handed to the wrong caller shows up as a mismatch.
        cache->put(key, reply(key));
        if (cache->get(key) != reply(key)) ++mismatches[thread_idx];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace tarnwick::cache
