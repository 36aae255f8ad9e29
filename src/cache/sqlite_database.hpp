// One SQLite connection under a lock, shared by a cache and its statement
// tasks, and the one way the caches run statements on it. The embedding and
// response caches differ only in their table and statements.
//
// A statement runs on the calling thread when the lock is free (a cache hit
// costs no hand-off), else as a task that waits for the lock; its SQL is
// prepared once per connection and kept.
//
// Thread safety: run() may be called from any thread; statements of one
// database run one at a time under its lock (SQLite's own per-connection
// mutex is off). The connection closes with the last holder.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "tarnwick/core/error.hpp"
#include "tarnwick/runtime/runtime.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tarnwick::cache {

// The connection as the statements see it: its handle and the statements
// prepared on it so far, kept for the connection's life.
// REQUIRES: used only under its database's lock.
class SqliteConnection {
 public:
  explicit SqliteConnection(sqlite3* handle) noexcept : handle_(handle) {}
  ~SqliteConnection();  // finalises the kept statements and closes
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  sqlite3* handle() const noexcept { return handle_; }
  // The statement of `sql`, prepared on first use. Throws core::Error Other
  // with SQLite's text when it does not prepare.
  sqlite3_stmt* prepared(std::string_view sql);

 private:
  sqlite3* const handle_;
  std::unordered_map<std::string, sqlite3_stmt*> statements_;
};

class SqliteDatabase {
 public:
  // Opens `path` (a file path, a "file:" URI or ":memory:") read-write,
  // creating it when missing, with extended result codes and a busy timeout
  // of 5000 ms; sets the write-ahead log and normal synchronisation when
  // `set_pragmas` (failures ignored); runs `schema` as a batch. Throws
  // core::Error Other ("nul byte found in provided data at position: {}",
  // or SQLite's text; a connection already opened is closed).
  static std::shared_ptr<SqliteDatabase> open(std::string_view path, std::string_view schema, bool set_pragmas);

  ~SqliteDatabase();
  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;

  // Runs `statement(connection)` holding the lock for the whole body and
  // returns its result. When the lock is free the body runs on the calling
  // thread (marked blocking, so a runtime worker is replaced meanwhile).
  // Otherwise, or when a cancelled caller stopped it waiting for a busy
  // file, the body runs as a task marked blocking that owns what it
  // captured and a share of the connection: it runs to its end even when
  // the caller's wait is cancelled (which throws runtime::Cancelled). A
  // statement must therefore be safe to run again after it failed. core::Error from the body passes
  // through; any other failure of the task becomes core::Error Other "join: {}".
  template <class Statement>
  static auto run(std::shared_ptr<SqliteDatabase> database, Statement statement);

 private:
  explicit SqliteDatabase(sqlite3* connection) : connection_(connection) {}

  std::mutex mutex_;
  SqliteConnection connection_;  // used only under mutex_
};

// A prepared statement, finalised when it goes. Every failure throws
// core::Error Other with the connection's error text. REQUIRES: the
// connection's lock is held for the statement's whole life.
class SqliteStatement {
 public:
  // The connection's kept statement of `sql`, reset and unbound when this
  // object goes.
  SqliteStatement(SqliteConnection& connection, std::string_view sql);
  ~SqliteStatement();
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  // Parameters are numbered from 1. The bytes are copied.
  void bind_text(int index, std::string_view text);
  void bind_blob(int index, std::string_view bytes);
  void bind_int64(int index, std::int64_t value);

  // Steps once: true with a row to read, false when done.
  bool step();
  // Column `index` of the current row as bytes; fails unless it holds a blob.
  // The view is valid until the next step.
  std::string_view blob_column(int index);

 private:
  [[noreturn]] void fail() const;

  sqlite3* connection_;
  sqlite3_stmt* statement_;
};

// The schema statement of a cache table: key TEXT PRIMARY KEY, value BLOB
// NOT NULL, ts_ms INTEGER NOT NULL, laid out line by line.
std::string cache_table_schema(std::string_view table);

// The write time of a row: milliseconds since the Unix epoch on the wall
// clock, 0 before the epoch.
std::int64_t unix_time_ms();

// core::Error Other "join: {}" for a statement task that failed abnormally.
core::Error join_error(const std::exception_ptr& failure);

// One cache table (cache_table_schema) in its own database: the response
// and embedding caches differ only in the table's name and in how a value
// becomes its blob, so the statements live here once.
class SqliteTable {
 public:
  // Opens (creating when missing) the database at `path` with the pragmas
  // set, or a private in-memory one for ":memory:" without them when
  // `set_pragmas` is false, and creates the table when missing.
  SqliteTable(std::string_view path, std::string_view table, bool set_pragmas);

  // The decoded value stored under `key`, or nullopt. `decode` reads the
  // blob while the statement still holds it.
  template <class Decode>
  auto get(std::string_view key, Decode decode) const;
  // Stores `blob` under `key` with the write time, replacing what was there.
  void put(std::string_view key, std::string blob) const;
  void invalidate(std::string_view key) const;
  void clear() const;

 private:
  // Shared with statements that outlive their caller (SqliteDatabase::run).
  struct Statements {
    std::string select;
    std::string insert;
    std::string remove;
    std::string remove_all;
  };

  std::shared_ptr<SqliteDatabase> database_;
  std::shared_ptr<const Statements> statements_;
};

template <class Statement>
auto SqliteDatabase::run(std::shared_ptr<SqliteDatabase> database, Statement statement) {
  if (std::unique_lock lock(database->mutex_, std::try_to_lock); lock.owns_lock()) {
    runtime::BlockingRegion blocking;
    try {
      return statement(database->connection_);
    } catch (const core::Error&) {
      // The busy handler gives up at once for a cancelled caller. Nothing was
      // applied then: the statement is run again as the task below, which
      // outlives the caller as every statement does.
      if (!runtime::current_cancel_token().is_cancelled()) throw;
    }
  }
  auto body = [database = std::move(database), statement = std::move(statement)]() mutable {
    std::lock_guard lock(database->mutex_);
    return statement(database->connection_);
  };
  using Result = decltype(body());
  runtime::JoinHandle<Result> handle;
  {
    // A root token of its own: cancelling the caller abandons the wait, not
    // the statement.
    runtime::CancelScope detached{runtime::CancelToken()};
    handle = runtime::spawn_blocking(std::move(body));
  }
  runtime::Outcome<Result> outcome = handle.outcome();
  if (outcome.has_value()) return std::move(outcome).value();
  try {
    std::rethrow_exception(outcome.error());
  } catch (const core::Error&) {
    throw;
  } catch (const runtime::Cancelled&) {
    // The caller's wait was cancelled; the statement goes on without it.
    throw;
  } catch (...) {
    throw join_error(std::current_exception());
  }
}

template <class Decode>
auto SqliteTable::get(std::string_view key, Decode decode) const {
  using Value = decltype(decode(std::string_view()));
  return SqliteDatabase::run(database_, [statements = statements_, key = std::string(key), decode = std::move(decode)](
                                            SqliteConnection& connection) -> std::optional<Value> {
    SqliteStatement select(connection, statements->select);
    select.bind_text(1, key);
    if (!select.step()) return std::nullopt;
    return decode(select.blob_column(0));
  });
}

}  // namespace tarnwick::cache
