// One SQLite connection under a lock, shared by the object that opened it
// (a cache, a chat history) and its running statements, and the two ways
// statements run on it.
//
// A statement runs on the calling thread when the lock is free (a cache hit
// or an append costs no hand-off); its SQL is prepared once per connection
// and kept (statement.hpp).
//
// Failures are core::Error Other. Each caller names its step: the text is
// "{prefix}: {cause}" for a non-empty prefix, the cause alone for an empty
// one (the caches report SQLite's text bare).
//
// Thread safety: run() and run_cancellable() may be called from any thread;
// statements of one database run one at a time under its lock (SQLite's own
// per-connection mutex is off). The connection closes with the last holder.
// The lock is not recursive: a thread that keeps the connection for rows
// (run_cancellable_keeping_lock) and calls the database again before they
// go would wait for itself, so such a call is refused at once (core::Error
// Other "{step}: the connection is in use by rows being read on this
// thread"), as Python's sqlite3 refuses a cursor used from within itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "tarnwick/core/error.hpp"
#include "tarnwick/runtime/cancellable_mutex.hpp"
#include "tarnwick/runtime/runtime.hpp"
#include "tarnwick/sqlite/statement.hpp"

namespace tarnwick::sqlite {

class WalCheckpoints;

// How a connection may use its file.
enum class Access { kReadOnly, kReadWrite, kReadWriteCreate };

struct OpenOptions {
  // A file path, a "file:" URI or ":memory:" (a new private database).
  std::string_view path{};
  Access access = Access::kReadWriteCreate;
  // Whether a "file:" path is read as a URI (whose parameters may name the
  // mode, the cache or the VFS). Off, SQLite still reads URIs when it was
  // built to by default (SQLITE_USE_URI, as Debian's is).
  bool reads_uri = true;
  // Run statement by statement after opening; rows they answer are ignored.
  std::string_view schema{};
  // Sets the write-ahead log and normal synchronisation before the schema,
  // ignoring a refusal (a read-only file, an in-memory URI).
  bool set_pragmas = false;
  // Whether the write-ahead log's checkpoints run away from the committing
  // caller, on a connection of their own (wal_checkpoints.hpp), instead of
  // inside the commit that finds the log full. For a file that one
  // connection writes in bursts (the graph's checkpoints).
  bool checkpoints_in_background = false;
  // Step names of the two failures (empty: SQLite's text alone).
  std::string_view open_failure{};
  std::string_view schema_failure{};
  // Whether a file that cannot be opened is named after SQLite's text.
  bool names_path = false;
};

// The lock of a connection kept by Database::run_cancellable_keeping_lock,
// with the mark of the thread that kept it: the mark goes before the lock.
// Move-only; may go on any thread, but not after the database.
class KeptLock {
 public:
  KeptLock(KeptLock&& other) noexcept
      : reader_(std::exchange(other.reader_, nullptr)), guard_(std::move(other.guard_)) {}
  KeptLock& operator=(KeptLock&&) = delete;
  ~KeptLock() {
    if (reader_ != nullptr) reader_->store(std::thread::id(), std::memory_order_relaxed);
  }

 private:
  friend class Database;
  KeptLock(std::atomic<std::thread::id>& reader, runtime::MutexGuard guard) noexcept
      : reader_(&reader), guard_(std::move(guard)) {}

  std::atomic<std::thread::id>* reader_;
  runtime::MutexGuard guard_;
};

class Database {
 public:
  // Opens the path read-write, creating it when missing, with URI names,
  // extended result codes and a busy timeout of 5000 ms (given up at once
  // for a cancelled caller), then runs the schema. Throws core::Error Other:
  // "nul byte found in provided data at position: {}" for a path holding a
  // NUL, SQLite's text (then ": {path}" when `names_path`) when the file
  // cannot be opened, SQLite's
  // text for a failing schema statement (each behind its step's name); the
  // connection is closed again on failure.
  static std::shared_ptr<Database> open(const OpenOptions& options);

  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs `statement(connection)` holding the lock for the whole body and
  // returns its result. When the lock is free the body runs on the calling
  // thread (marked blocking, so a runtime worker is replaced meanwhile).
  // Otherwise, or when a cancelled caller stopped it waiting for a busy
  // file, the body runs as a task marked blocking that owns what it
  // captured and a share of the connection: it runs to its end even when
  // the caller's wait is cancelled (which throws runtime::Cancelled). A
  // statement must therefore be safe to run again after it failed. core::Error from the body passes
  // through; any other failure of the task becomes core::Error Other "join: {}".
  // Refused on the thread that keeps the connection for rows (the step unnamed).
  template <class Statement>
  static auto run(std::shared_ptr<Database> database, Statement statement);

  // Runs `statement(connection)` on the calling thread holding the lock, for
  // work that must not outlive its caller. A caller cancelled while it waits
  // for the lock, or for a file another connection holds, or while a
  // statement runs (Connection::set_interruptible), stops with
  // runtime::Cancelled; a body that began a transaction rolls it back as it
  // unwinds (Transaction), so nothing of it stays. core::Error from the body
  // passes through; any other failure becomes core::Error Other "join: {}".
  // Refused, naming `step`, on the thread that keeps the connection for rows.
  template <class Statement>
  auto run_cancellable(Statement&& statement, std::string_view step = {});

  // As run_cancellable, but the lock is handed to the caller with the
  // body's result instead of being let go: for a result that goes on using
  // the connection after the call (a statement whose first step began the
  // read, its later rows read by the caller as it makes values of its own).
  // Returns (KeptLock, result): the connection is the lock holder's until the
  // lock goes, and a pair that goes whole lets go of the result first. The
  // result must not outlive the database. Until the lock goes, this thread's
  // calls on the database are refused.
  template <class Statement>
  auto run_cancellable_keeping_lock(Statement&& statement, std::string_view step = {});

 private:
  explicit Database(sqlite3* connection) : connection_(connection) {}

  // Throws the refusal when the calling thread keeps the connection.
  void refuse_the_keeping_thread(std::string_view step) const;

  // run_cancellable's body, the lock taken into `guard`.
  template <class Statement>
  auto run_locked(std::optional<runtime::MutexGuard>& guard, Statement& statement, std::string_view step);

  runtime::CancellableMutex mutex_;
  Connection connection_;  // used only under mutex_
  // The checkpoints of a database opened with checkpoints_in_background,
  // which close the connection, one connection of the file at a time.
  std::shared_ptr<WalCheckpoints> checkpoints_;
  // The thread that keeps the connection for rows (KeptLock), or none. Only
  // that thread may find its own id here, so relaxed reads suffice.
  std::atomic<std::thread::id> rows_reader_{};
};

// One connection opened as Database::open opens one (the access and URI
// reading as asked, extended result codes, the cancellable busy wait) but
// without the lock, the pragmas or the schema: for a caller that owns it
// alone, such as the SQL tool's connection of one query. Throws core::Error
// Other as Database::open does when the file cannot be opened.
// REQUIRES: `options.path` holds no NUL (Database::open checks it).
std::unique_ptr<Connection> open_connection(const OpenOptions& options);

// The write time of a row: milliseconds since the Unix epoch on the wall
// clock, 0 before the epoch.
std::int64_t unix_time_ms();

// core::Error Other "join: {}" for a statement that failed abnormally.
core::Error join_error(const std::exception_ptr& failure);

template <class Statement>
auto Database::run(std::shared_ptr<Database> database, Statement statement) {
  database->refuse_the_keeping_thread({});
  if (std::optional<runtime::MutexGuard> guard = database->mutex_.try_lock()) {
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
    runtime::MutexGuard guard = database->mutex_.lock();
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

template <class Statement>
auto Database::run_cancellable(Statement&& statement, std::string_view step) {
  std::optional<runtime::MutexGuard> guard;
  return run_locked(guard, statement, step);
}

template <class Statement>
auto Database::run_cancellable_keeping_lock(Statement&& statement, std::string_view step) {
  std::optional<runtime::MutexGuard> guard;
  auto result = run_locked(guard, statement, step);
  rows_reader_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  return std::pair{KeptLock(rows_reader_, std::move(*guard)), std::move(result)};
}

template <class Statement>
auto Database::run_locked(std::optional<runtime::MutexGuard>& guard, Statement& statement, std::string_view step) {
  refuse_the_keeping_thread(step);
  guard = mutex_.try_lock();
  runtime::BlockingRegion blocking;
  if (!guard) guard.emplace(mutex_.lock());
  // Cancelled inside SQLite too: a long write stops where it is.
  struct Interruptible {
    Connection& connection;
    explicit Interruptible(Connection& on) : connection(on) { connection.set_interruptible(true); }
    ~Interruptible() { connection.set_interruptible(false); }
  } interruptible{connection_};
  try {
    return statement(connection_);
  } catch (const core::Error&) {
    // A cancelled caller's busy wait gives up at once: SQLite's "database is
    // locked" is then the cancellation, not the database's failure.
    runtime::current_cancel_token().throw_if_cancelled();
    throw;
  } catch (const runtime::Cancelled&) {
    throw;
  } catch (...) {
    throw join_error(std::current_exception());
  }
}

}  // namespace tarnwick::sqlite
