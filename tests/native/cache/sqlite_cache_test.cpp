/*
 * Runs the two SQLite-backed caches, one for chat responses and one for embedding vectors, against
 * real files and in-memory databases. Values go through put and get, while a raw second connection
 * reads the tables directly, plants rows that do not decode, or holds the write lock that drives
 * the timeout and cancellation tests. Sharing is checked between cache objects, between threads
 * and between two processes, for which this executable starts itself again with a filter for a
 * single test.
 */
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include "oracle.hpp"
#include "sample_responses.hpp"
#include "tarnwick/cache/backend.hpp"
#include "tarnwick/cache/embedding_cache.hpp"
#include "tarnwick/cache/stored_response.hpp"
#include "tarnwick/runtime/cancel.hpp"

extern char** environ;

namespace tarnwick::cache {
namespace {

using core::ChatResponse;
using core::Embedding;
using testing::error_text;
using testing::reply;
using testing::TempDir;

// A raw connection of the test's own, beside the cache's.
class RawDatabase {
 public:
  explicit RawDatabase(const std::string& path) {
    if (sqlite3_open(path.c_str(), &connection_) != SQLITE_OK) throw std::runtime_error("open failed");
    // Without a timeout, a statement that meets a lock held by a cache would fail at once as busy;
    // this one keeps trying for up to ten seconds.
    sqlite3_busy_timeout(connection_, 10000);
  }
  // sqlite3_close refuses to close a connection that still has open statements, so the methods
  // below finalize theirs before they return.
  ~RawDatabase() { sqlite3_close(connection_); }

  void exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(connection_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      // The message is SQLite's memory and goes back through sqlite3_free, so its text is copied
      // first.
      std::string text = message ? message : "?";
      sqlite3_free(message);
      throw std::runtime_error(text);
    }
  }
  // The first column of the first row as text ("" when there is none).
  std::string scalar(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(connection_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(connection_));
    }
    std::string value;
    if (sqlite3_step(statement) == SQLITE_ROW) {
      // A NULL column gives a null pointer, which becomes "" like a result without rows. The text
      // is copied because finalizing the statement ends the pointer's life.
      const unsigned char* text = sqlite3_column_text(statement, 0);
      value = text ? reinterpret_cast<const char*>(text) : "";
    }
    sqlite3_finalize(statement);
    return value;
  }
  void insert_blob(const std::string& table, const std::string& key, std::string_view blob) {
    sqlite3_stmt* statement = nullptr;
    // A table name cannot be bound as a parameter, so it is joined into the statement. The values
    // go in by column order: key, value, and 0 for the third column, which is the timestamp in
    // llm_cache.
    sqlite3_prepare_v2(connection_, ("INSERT OR REPLACE INTO " + table + " VALUES (?1, ?2, 0)").c_str(), -1, &statement,
                       nullptr);
    sqlite3_bind_text(statement, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    // The blob is bound with its size, so it may contain zero bytes; the key above is bound as a C
    // string and ends at its first one.
    sqlite3_bind_blob(statement, 2, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    const int code = sqlite3_step(statement);
    sqlite3_finalize(statement);
    if (code != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(connection_));
  }

 private:
  sqlite3* connection_ = nullptr;
};

TEST(SqliteCache, StoresReplacesRemovesAndClearsInFileAndMemory) {
  TempDir dir;
  for (const std::shared_ptr<SqliteCache>& cache : {SqliteCache::open(dir.file("c.db")), SqliteCache::in_memory()}) {
    EXPECT_EQ(cache->get("k"), std::nullopt);
    // Removing an absent key and clearing an empty table must raise no error.
    cache->invalidate("k");
    cache->clear();
    cache->put("k", testing::full_response());
    EXPECT_EQ(cache->get("k"), testing::full_response());
    cache->put("k", reply("second"));
    EXPECT_EQ(cache->get("k"), reply("second"));
    cache->put("other", reply("o"));
    cache->invalidate("k");
    EXPECT_EQ(cache->get("k"), std::nullopt);
    EXPECT_EQ(cache->get("other"), reply("o"));
    cache->clear();
    EXPECT_EQ(cache->get("other"), std::nullopt);
  }
}

TEST(SqliteCache, FileHoldsTheDocumentedTableModeAndRows) {
  TempDir dir;
  const std::string path = dir.file("c.db");
  auto cache = SqliteCache::open(path);
  cache->put("k", reply("first"));
  RawDatabase raw(path);
  // Read before the second put, which replaces the row together with its time.
  const std::string first_ts = raw.scalar("SELECT ts_ms FROM llm_cache WHERE key = 'k'");
  cache->put("k", reply("second"));

  // SQLite keeps the column part of a CREATE TABLE statement as it was written, so even a change
  // of indentation fails here.
  EXPECT_EQ(raw.scalar("SELECT sql FROM sqlite_master WHERE name = 'llm_cache'"),
            "CREATE TABLE llm_cache (\n"
            "                key TEXT PRIMARY KEY,\n"
            "                value BLOB NOT NULL,\n"
            "                ts_ms INTEGER NOT NULL\n"
            "            )");
  EXPECT_EQ(raw.scalar("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM llm_cache"), "1");
  // Taken after both puts, so it serves as the upper bound for the stored time.
  const std::int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
  const std::int64_t second_ts = std::stoll(raw.scalar("SELECT ts_ms FROM llm_cache WHERE key = 'k'"));
  // Equality is allowed, as both puts may fall in the same millisecond.
  EXPECT_GE(second_ts, std::stoll(first_ts));
  EXPECT_LE(second_ts, now_ms);
  // An hour leaves room for a slow run and still tells the units apart: a time stored in seconds
  // would be a thousand times too small.
  EXPECT_GT(second_ts, now_ms - 3'600'000);
}

TEST(SqliteCache, CachesOnOneFileShareRowsPrivateMemoryDatabasesNever) {
  TempDir dir;
  auto first = SqliteCache::open(dir.file("shared.db"));
  auto second = SqliteCache::open(dir.file("shared.db"));
  // The URI form has to lead to the same file, not to one literally named "file:...".
  auto by_uri = SqliteCache::open("file:" + dir.file("shared.db") + "?mode=rwc");
  first->put("k", reply("shared"));
  EXPECT_EQ(second->get("k"), reply("shared"));
  EXPECT_EQ(by_uri->get("k"), reply("shared"));
  second->clear();
  EXPECT_EQ(first->get("k"), std::nullopt);

  auto memory = SqliteCache::in_memory();
  auto other_memory = SqliteCache::in_memory();
  auto named_memory = SqliteCache::open(":memory:");
  memory->put("k", reply("private"));
  EXPECT_EQ(other_memory->get("k"), std::nullopt);
  EXPECT_EQ(named_memory->get("k"), std::nullopt);
  // The name stands for a private database and must not turn into a file in the working directory.
  EXPECT_FALSE(std::filesystem::exists(":memory:"));
}

TEST(SqliteCache, StoredValueThatDoesNotDecodeFailsGetAndTheRowStays) {
  TempDir dir;
  const std::string path = dir.file("c.db");
  auto cache = SqliteCache::open(path);
  RawDatabase raw(path);
  // The explicit length keeps the zero bytes after \x04. Read lowest byte first they give 4, one
  // past the last role index, and the 60 bytes that follow ensure that the index fails and not a
  // short read.
  raw.insert_blob("llm_cache", "role", std::string("\x04\0\0\0", 4) + std::string(60, '\0'));
  // Three bytes, fewer than the four of the role index that starts a response.
  raw.insert_blob("llm_cache", "short", "abc");
  // A BLOB column does not convert text, so the value keeps its text type and get rejects it for
  // that.
  raw.exec("INSERT INTO llm_cache VALUES ('text', 'not a blob', 0)");
  EXPECT_EQ(error_text([&] { cache->get("role"); }),
            "other: invalid value: integer `4`, expected variant index 0 <= i < 4");
  EXPECT_EQ(error_text([&] { cache->get("short"); }), "other: io error: unexpected end of file");
  EXPECT_EQ(error_text([&] { cache->get("text"); }), "other: Invalid column type Text at index: 0, name: value");
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM llm_cache"), "3");
  // The cache stays usable, and a put replaces the bad row.
  cache->put("role", reply("fixed"));
  EXPECT_EQ(cache->get("role"), reply("fixed"));
}

TEST(SqliteCache, OpeningFailuresAreClearErrors) {
  TempDir dir;
  using namespace std::string_literals;
  // The s suffix keeps the bytes after the nul. Taken as a C string, the path would end at "abc"
  // and name a different file.
  EXPECT_EQ(error_text([&] { SqliteCache::open("abc\0def"s); }),
            "other: nul byte found in provided data at position: 3");
  // SQLite creates a database file that does not exist, but not the directory it should lie in.
  EXPECT_EQ(error_text([&] { SqliteCache::open(dir.file("missing/c.db")); }), "other: unable to open database file");

  const std::string foreign = dir.file("foreign.db");
  // The file does not start with SQLite's header string, so both caches have to refuse it on
  // opening.
  testing::write_file(foreign, std::string(4096, 'x'));
  EXPECT_EQ(error_text([&] { SqliteCache::open(foreign); }), "other: file is not a database");
  EXPECT_EQ(error_text([&] { SqliteEmbeddingCache::open(foreign); }), "other: file is not a database");
}

TEST(SqliteCache, DamagedFileGivesErrorsNotCrashes) {
  TempDir dir;
  const std::string path = dir.file("damaged.db");
  {
    auto cache = SqliteCache::open(path);
    for (int row_idx = 0; row_idx < 200; ++row_idx) cache->put("key" + std::to_string(row_idx), testing::full_response());
    RawDatabase raw(path);
    // Moves the rows from the write-ahead log into the main file and empties the log. Otherwise
    // intact pages could still be read from the log after the main file is overwritten.
    raw.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  // Garbage over every page after the first: the header still reads, the
  // tables do not.
  const auto size = std::filesystem::file_size(path);
  // More than two stretches of 4096 bytes, so there is table content for the garbage to hit.
  ASSERT_GT(size, 8192u);
  {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(4096);
    const std::string garbage(size - 4096, '\xab');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  std::string text;
  // The damage may show in open or in the first get; either way it must end in an error that
  // starts with "other: ".
  try {
    auto cache = SqliteCache::open(path);
    text = error_text([&] { cache->get("key7"); });
  } catch (const core::Error& error) {
    text = error.what();
  }
  EXPECT_EQ(text.rfind("other: ", 0), 0u) << text;
}

// Another connection holds the write lock: a put waits out the busy timeout
// and then fails with SQLite's text; the cache works again once the lock is
// gone.
TEST(SqliteCache, WriterLockedOutWaitsFiveSecondsThenFails) {
  TempDir dir;
  const std::string path = dir.file("locked.db");
  auto cache = SqliteCache::open(path);
  RawDatabase raw(path);
  // IMMEDIATE takes the write lock at once instead of at the first write, so the put below is sure
  // to meet it.
  raw.exec("BEGIN IMMEDIATE");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_text([&] { cache->put("k", reply("x")); }), "other: database is locked");
  // Half a second less than the five-second timeout, to allow for timing differences.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4500));
  // Readers are not blocked by the writer in write-ahead-log mode.
  EXPECT_EQ(cache->get("k"), std::nullopt);
  raw.exec("ROLLBACK");
  cache->put("k", reply("x"));
  EXPECT_EQ(cache->get("k"), reply("x"));
}

// A caller that gives up while its put waits for the lock: the caller returns
// at once with the cancellation, the statement still runs to its end.
TEST(SqliteCache, StatementOutlivesItsCancelledCaller) {
  TempDir dir;
  const std::string path = dir.file("c.db");
  auto cache = SqliteCache::open(path);
  RawDatabase raw(path);
  raw.exec("BEGIN IMMEDIATE");
  // The put below gets no scope as an argument; this one applies because it is alive around the
  // call.
  runtime::CancelScope scope;
  std::thread canceller([&] {
    // Gives the put time to start and block on the lock, so the cancellation meets a waiting
    // statement.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    scope.cancel();
  });
  EXPECT_EQ(error_text([&] { cache->put("k", reply("late")); }), "cancelled");
  canceller.join();
  // Has to come before the put's own five-second wait runs out; the insert can then go through
  // although its caller has left.
  raw.exec("COMMIT");
  bool stored = false;
  // Nothing reports the end of the abandoned put, so the row is polled for, up to 200 · 50 ms = 10
  // s.
  for (int attempt = 0; attempt < 200 && !stored; ++attempt) {
    stored = raw.scalar("SELECT count(*) FROM llm_cache") == "1";
    if (!stored) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(stored);
}

// Threads share one cache, and a second cache on the same file: every row
// put is there afterwards and reads back whole.
TEST(SqliteCache, ConcurrentCallersLoseNoEntries) {
  TempDir dir;
  const std::string path = dir.file("c.db");
  std::shared_ptr<SqliteCache> caches[] = {SqliteCache::open(path), SqliteCache::open(path)};
  constexpr int kThreads = 6;
  constexpr int kKeysPerThread = 40;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int thread_idx = 0; thread_idx < kThreads; ++thread_idx) {
    threads.emplace_back([&, thread_idx] {
      // Even threads use the first cache and odd ones the second, so callers compete both inside
      // one object and between two on the same file.
      SqliteCache& cache = *caches[thread_idx % 2];
      for (int key_idx = 0; key_idx < kKeysPerThread; ++key_idx) {
        const std::string key = std::to_string(thread_idx) + "/" + std::to_string(key_idx);
        // The key doubles as the reply's text, so a read that returned another row would be
        // noticed. A key such as "3/17" belongs to one thread, which leaves 6 · 40 = 240 rows at
        // the end.
        cache.put(key, reply(key));
        if (cache.get(key) != reply(key)) mismatches.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
  RawDatabase raw(path);
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM llm_cache"), std::to_string(kThreads * kKeysPerThread));
}

// Run as a separate process by the test below: checks the parent's entry and
// adds its own.
TEST(SqliteCacheChildProcess, ReadsAndWritesTheSharedFile) {
  const char* path = std::getenv("TARNWICK_CACHE_CHILD_FILE");
  if (path == nullptr) GTEST_SKIP() << "runs only as the child of CachesInTwoProcessesSeeEachOthersEntries";
  auto cache = SqliteCache::open(path);
  ASSERT_EQ(cache->get("from-parent"), reply("parent"));
  cache->put("from-child", reply("child"));
}

TEST(SqliteCache, CachesInTwoProcessesSeeEachOthersEntries) {
  TempDir dir;
  const std::string path = dir.file("shared.db");
  auto cache = SqliteCache::open(path);
  cache->put("from-parent", reply("parent"));

  // Placed first so that getenv finds it ahead of an inherited value of the same name.
  std::vector<std::string> environment = {"TARNWICK_CACHE_CHILD_FILE=" + path};
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  // Pointers are taken once the list of strings is complete: growing it could move the strings and
  // leave envp pointing at old storage. The null entry marks the end for posix_spawn.
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // On Linux this link names the running test binary.
  std::string executable = std::filesystem::read_symlink("/proc/self/exe").string();
  // Without the filter the child would run this test as well and spawn further processes.
  std::string filter = "--gtest_filter=SqliteCacheChildProcess.ReadsAndWritesTheSharedFile";
  char* argv[] = {executable.data(), filter.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, executable.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Status 0 does not prove that the child did its work, since a skipped test gives 0 too; finding
  // "from-child" below does.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_EQ(cache->get("from-child"), reply("child"));
}

// ---- SqliteEmbeddingCache ---------------------------------------------------

std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

TEST(SqliteEmbeddingCache, VectorsComeBackBitForBit) {
  TempDir dir;
  const std::string path = dir.file("e.db");
  for (const std::shared_ptr<SqliteEmbeddingCache>& cache :
       {SqliteEmbeddingCache::open(path), SqliteEmbeddingCache::in_memory()}) {
    EXPECT_EQ(cache->get("missing"), std::nullopt);
    cache->put("empty", {});
    // An empty vector is a stored value, distinct from a key without a row.
    EXPECT_EQ(cache->get("empty"), Embedding{});

    Embedding wide(1536);
    for (std::size_t component_idx = 0; component_idx < wide.size(); ++component_idx) {
      wide[component_idx] = std::sin(static_cast<float>(component_idx)) * 1e3f;
    }
    wide[0] = -0.0f;
    wide[1] = std::numeric_limits<float>::infinity();
    wide[2] = -std::numeric_limits<float>::infinity();
    wide[3] = std::bit_cast<float>(0x7fc01234u);  // a NaN with a payload
    wide[4] = std::numeric_limits<float>::denorm_min();
    cache->put("wide", wide);
    std::optional<Embedding> read = cache->get("wide");
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), wide.size());
    for (std::size_t component_idx = 0; component_idx < wide.size(); ++component_idx) {
      // Compared as bits, because as floats -0 equals 0 and a NaN does not equal itself.
      ASSERT_EQ(bits((*read)[component_idx]), bits(wide[component_idx])) << component_idx;
    }
    cache->put("wide", {1.0f});
    EXPECT_EQ(cache->get("wide"), Embedding{1.0f});
    cache->invalidate("never");
    cache->clear();
    EXPECT_EQ(cache->get("empty"), std::nullopt);
  }
  // The loop ended with a clear, so the file's table is empty and "wide" becomes its single row;
  // the hex query below relies on that.
  RawDatabase raw(path);
  auto cache = SqliteEmbeddingCache::open(path);
  cache->put("wide", Embedding(1536, 0.5f));
  // 1536 floats of 4 bytes make 6144. 0.5f is 0x3F000000, stored lowest byte first as 00 00 00 3F.
  EXPECT_EQ(raw.scalar("SELECT length(value) FROM embedding_cache WHERE key = 'wide'"), "6144");
  EXPECT_EQ(raw.scalar("SELECT hex(substr(value, 1, 4)) FROM embedding_cache"), "0000003F");
  cache->put("empty", {});
  // Shows a BLOB of length 0. For a NULL value the whole expression would be NULL, which scalar
  // returns as "".
  EXPECT_EQ(raw.scalar("SELECT typeof(value) || length(value) FROM embedding_cache WHERE key = 'empty'"), "blob0");
}

TEST(SqliteEmbeddingCache, BlobOfWrongLengthFailsGetAndStays) {
  TempDir dir;
  const std::string path = dir.file("e.db");
  auto cache = SqliteEmbeddingCache::open(path);
  RawDatabase raw(path);
  // Seven bytes are one float and three left over, so get must report the row instead of cutting
  // it to one component.
  raw.insert_blob("embedding_cache", "k", "1234567");
  EXPECT_EQ(error_text([&] { cache->get("k"); }), "other: embedding blob not a multiple of 4 bytes: got 7");
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM embedding_cache"), "1");
}

TEST(SqliteEmbeddingCache, SharesAFileWithTheResponseCacheTableByTable) {
  TempDir dir;
  const std::string path = dir.file("both.db");
  auto responses = SqliteCache::open(path);
  auto vectors = SqliteEmbeddingCache::open(path);
  auto other_vectors = SqliteEmbeddingCache::open(path);
  // The same key in two tables of one file: clearing the vectors must leave the response in place.
  responses->put("k", reply("r"));
  vectors->put("k", {1.0f, 2.0f});
  EXPECT_EQ(other_vectors->get("k"), (Embedding{1.0f, 2.0f}));
  vectors->clear();
  EXPECT_EQ(responses->get("k"), reply("r"));
  EXPECT_EQ(other_vectors->get("k"), std::nullopt);

  auto memory = SqliteEmbeddingCache::in_memory();
  memory->put("k", {1.0f});
  // A second in_memory call opens a database of its own, so the key just put is absent.
  EXPECT_EQ(SqliteEmbeddingCache::in_memory()->get("k"), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::cache
