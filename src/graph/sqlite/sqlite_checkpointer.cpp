#include "tarnwick/graph/sqlite/sqlite_checkpointer.hpp"

#include <mutex>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "run_locks.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/graph/error.hpp"
#include "tarnwick/graph/stored_checkpoint.hpp"
#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/sqlite/database.hpp"
#include "tarnwick/sqlite/library.hpp"

namespace tarnwick::graph::sqlite {

using tarnwick::sqlite::library;
namespace {

using tarnwick::sqlite::Connection;
using tarnwick::sqlite::Database;
using tarnwick::sqlite::Statement;
using tarnwick::sqlite::Transaction;

constexpr std::string_view kVersionTable =
    "CREATE TABLE IF NOT EXISTS tarnwick_checkpoint_schema (version INTEGER NOT NULL)";
// 0: a file without the tables yet.
constexpr std::string_view kReadVersion = "SELECT COALESCE(MAX(version), 0) FROM tarnwick_checkpoint_schema";
constexpr std::string_view kWriteVersion = "INSERT INTO tarnwick_checkpoint_schema (version) VALUES (?1)";
// seq is the rowid: a new row's is above every row's there, so it keeps the
// order of puts within a thread.
constexpr std::string_view kTable = R"(CREATE TABLE tarnwick_checkpoints (
    seq INTEGER PRIMARY KEY,
    namespace TEXT NOT NULL,
    thread_id TEXT NOT NULL,
    step INTEGER NOT NULL,
    state BLOB NOT NULL,
    frontier BLOB NOT NULL,
    interrupt BLOB,
    ts_ms INTEGER NOT NULL
))";
constexpr std::string_view kIndex =
    "CREATE INDEX tarnwick_checkpoints_thread ON tarnwick_checkpoints (namespace, thread_id, seq)";
// get_at_step's: a thread's rows of one step, in the order they were put
// (an index ends with the rowid, seq). Added to the tables of version 1
// where missing, without a new version: releases that do not know it still
// open the file, and their writes keep it up to date.
constexpr std::string_view kStepIndex =
    "CREATE INDEX IF NOT EXISTS tarnwick_checkpoints_step ON tarnwick_checkpoints (namespace, thread_id, step)";
constexpr std::string_view kHasTable =
    "SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'tarnwick_checkpoints')";

constexpr std::string_view kInsert =
    "INSERT INTO tarnwick_checkpoints (namespace, thread_id, step, state, frontier, interrupt, ts_ms) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
// A thread's lease: the token of the run that took it last. A run takes it
// once it has the thread's lock, whatever token is there (the lock says
// that token's run is gone, or has lost its lock file), and each of its
// puts names its token (kHeldInsert).
constexpr std::string_view kLeaseTable = R"(CREATE TABLE IF NOT EXISTS tarnwick_checkpoint_leases (
    namespace TEXT NOT NULL,
    thread_id TEXT NOT NULL,
    token INTEGER NOT NULL,
    PRIMARY KEY (namespace, thread_id)
))";
constexpr std::string_view kTakeLease =
    "INSERT INTO tarnwick_checkpoint_leases (namespace, thread_id, token) VALUES (?1, ?2, ?3) "
    "ON CONFLICT (namespace, thread_id) DO UPDATE SET token = excluded.token";
// A run's put: the same row, written only while the lease holds the run's
// token (?8). One statement, so one write transaction: no other writer
// comes between the look and the write.
constexpr std::string_view kHeldInsert =
    "INSERT INTO tarnwick_checkpoints (namespace, thread_id, step, state, frontier, interrupt, ts_ms) "
    "SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7 WHERE EXISTS (SELECT 1 FROM tarnwick_checkpoint_leases "
    "WHERE namespace = ?1 AND thread_id = ?2 AND token = ?8)";
// The selects' columns are read by read_row. An absent interrupt reads as
// an empty blob, which no interrupt encodes to.
constexpr std::string_view kLatest = "SELECT step, state, frontier, COALESCE(interrupt, x''), ts_ms"
    " FROM tarnwick_checkpoints WHERE namespace = ?1 AND thread_id = ?2 "
    "ORDER BY seq DESC LIMIT 1";
constexpr std::string_view kAtStep = "SELECT step, state, frontier, COALESCE(interrupt, x''), ts_ms"
    " FROM tarnwick_checkpoints WHERE namespace = ?1 AND thread_id = ?2 "
    "AND step = ?3 ORDER BY seq LIMIT 1";
constexpr std::string_view kList = "SELECT step, state, frontier, COALESCE(interrupt, x''), ts_ms"
    " FROM tarnwick_checkpoints WHERE namespace = ?1 AND thread_id = ?2 ORDER BY seq";
constexpr std::string_view kAny =
    "SELECT EXISTS (SELECT 1 FROM tarnwick_checkpoints WHERE namespace = ?1 AND thread_id = ?2)";
constexpr std::string_view kDelete = "DELETE FROM tarnwick_checkpoints WHERE namespace = ?1 AND thread_id = ?2";
// A thread deleted loses its lease too, held or not: a run holding it then
// finds no lease to write through (kHeldInsert), and writes nothing more.
constexpr std::string_view kDeleteLease =
    "DELETE FROM tarnwick_checkpoint_leases WHERE namespace = ?1 AND thread_id = ?2";
constexpr std::string_view kHasLease =
    "SELECT EXISTS (SELECT 1 FROM tarnwick_checkpoint_leases WHERE namespace = ?1 AND thread_id = ?2)";

std::string_view bytes_view(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::span<const std::uint8_t> byte_span(std::string_view bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// Writes the checkpoint's row; with `token`, only while the thread's lease
// holds it. Returns whether the row was written.
bool insert(Connection& connection, std::string_view thread_namespace, const Checkpoint& checkpoint,
            std::optional<std::int64_t> token = std::nullopt) {
  const std::vector<std::uint8_t> frontier = encode_frontier(checkpoint);
  const std::optional<std::vector<std::uint8_t>> interrupt = encode_interrupt(checkpoint);
  Statement statement(connection, token ? kHeldInsert : kInsert, "sqlite put");
  if (token) statement.bind_int64(8, *token);
  statement.bind_text(1, thread_namespace);
  statement.bind_text(2, checkpoint.thread_id);
  // Unsigned 64-bit numbers are kept bit for bit in SQLite's signed integers.
  statement.bind_int64(3, static_cast<std::int64_t>(checkpoint.step));
  // The statement goes before the bytes: no copies of them.
  statement.bind_blob_in_place(4, bytes_view(checkpoint.state));
  statement.bind_blob_in_place(5, bytes_view(frontier));
  if (interrupt) statement.bind_blob_in_place(6, bytes_view(*interrupt));
  statement.bind_int64(7, static_cast<std::int64_t>(checkpoint.ts_ms));
  statement.run();
  return library().changes(connection.handle()) == 1;
}

// The row the statement is on, as views of SQLite's memory.
StoredRow read_row(Statement& row) {
  StoredRow stored;
  stored.step = static_cast<std::uint64_t>(row.int64_column(0));
  stored.state = byte_span(row.blob_column(1));
  stored.frontier = byte_span(row.blob_column(2));
  stored.interrupt = byte_span(row.blob_column(3));
  stored.ts_ms = static_cast<std::uint64_t>(row.int64_column(4));
  return stored;
}

void bind_thread(Statement& statement, std::string_view thread_namespace, std::string_view thread_id) {
  statement.bind_text(1, thread_namespace);
  statement.bind_text(2, thread_id);
}

// The thread's last checkpoint.
std::optional<Checkpoint> read_latest(Connection& connection, std::string_view thread_namespace,
                                      std::string_view thread_id) {
  Statement row(connection, kLatest, "sqlite latest");
  bind_thread(row, thread_namespace, thread_id);
  if (!row.step()) return std::nullopt;
  return checkpoint_of(read_row(row), thread_id);
}

// Makes the tables of a new file, or checks the version of an existing one.
void prepare_tables(Connection& connection, std::string_view path) {
  Transaction transaction(connection, "BEGIN IMMEDIATE", "sqlite schema");
  Statement(connection, kVersionTable, "sqlite schema").run();
  std::int64_t version = 0;
  {
    Statement read(connection, kReadVersion, "sqlite schema");
    read.step();
    version = read.int64_column(0);
  }
  if (version > kCheckpointSchemaVersion) {
    throw newer_checkpoint_schema(fmt::format("the SQLite database {}", path), version);
  }
  if (version == 0) {
    Statement has_table(connection, kHasTable, "sqlite schema");
    if (has_table.step() && has_table.int64_column(0) != 0) {
      throw damaged_checkpoint_schema(fmt::format("the SQLite database {}", path));
    }
  }
  if (version == 0) {
    Statement(connection, kTable, "sqlite schema").run();
    Statement(connection, kIndex, "sqlite schema").run();
  }
  // Version 1 had no leases: its rows stay as they are, and the table is added.
  Statement(connection, kLeaseTable, "sqlite schema").run();
  if (version < kCheckpointSchemaVersion) {
    Statement write(connection, kWriteVersion, "sqlite schema");
    write.bind_int64(1, kCheckpointSchemaVersion);
    write.run();
  }
  Statement(connection, kStepIndex, "sqlite schema").run();
  transaction.commit("sqlite schema");
}

// A run's hold: its thread's lock and lease, through which the run writes.
// The lock keeps other runs out while its process lives (the kernel lets go
// of it with the process, at once), and the lease's token fences the run's
// puts: a run that takes the thread after this one lost its lock (its file
// renamed or removed, the run let go of) writes a token of its own, and
// every put of this run is refused from then on.
class SqliteHold final : public RunHold {
 public:
  SqliteHold(std::shared_ptr<Database> database, std::string thread_namespace, std::unique_ptr<RunLock> lock,
             std::string thread_id, std::int64_t token)
      : database_(std::move(database)),
        thread_namespace_(std::move(thread_namespace)),
        lock_(std::move(lock)),
        thread_id_(std::move(thread_id)),
        token_(token) {}

  void put(Checkpoint checkpoint) override {
    if (auto lost = why_lost()) throw thread_lost_its_hold(thread_id_, *lost);
    enum class Outcome { kWritten, kTaken, kDeleted };
    const Outcome outcome = as_checkpoint_error([&] {
      return database_->run_cancellable([&](Connection& connection) {
        if (insert(connection, thread_namespace_, checkpoint, token_)) return Outcome::kWritten;
        Statement lease(connection, kHasLease, "sqlite put");
        bind_thread(lease, thread_namespace_, thread_id_);
        return lease.step() && lease.int64_column(0) != 0 ? Outcome::kTaken : Outcome::kDeleted;
      }, "sqlite put");
    });
    if (outcome == Outcome::kWritten) return;
    std::lock_guard guard(mutex_);
    if (!lost_ && outcome == Outcome::kDeleted) lost_ = "the thread was deleted";
    if (!lost_) lost_ = (lock_ ? lock_->why_lost() : std::nullopt).value_or("another run took the thread");
    throw thread_lost_its_hold(thread_id_, *lost_);
  }

  // The store's own read: the file has one connection, which the hold shares.
  std::optional<Checkpoint> latest() override {
    return as_checkpoint_error([&] {
      return database_->run_cancellable(
          [&](Connection& connection) { return read_latest(connection, thread_namespace_, thread_id_); },
          "sqlite latest");
    });
  }

  // Closing the lock lets the next run in; its lease then refuses ours.
  void let_go() noexcept override {
    std::unique_ptr<RunLock> closed;
    std::lock_guard guard(mutex_);
    if (!lost_) lost_ = "the run was cancelled";
    closed = std::move(lock_);
  }

 private:
  std::optional<std::string> why_lost() {
    std::lock_guard guard(mutex_);
    return lost_;
  }

  std::shared_ptr<Database> database_;
  std::string thread_namespace_;
  std::unique_ptr<RunLock> lock_;  // guarded by mutex_; null once let go of
  std::string thread_id_;
  std::int64_t token_;
  std::mutex mutex_;
  std::optional<std::string> lost_;  // guarded by mutex_
};

// A lease's token: any value another run's is unlikely to have (the lock
// keeps two live runs of a thread apart; the token tells a run's puts from
// those of the run before it).
std::int64_t new_lease_token() {
  std::random_device source;
  const std::uint64_t high = source();
  return static_cast<std::int64_t>(high << 32 | source());
}

// The database's own file, empty for one without a file.
std::string file_name(Connection& connection) {
  const char* name = library().db_filename(connection.handle(), "main");
  return name == nullptr ? std::string() : std::string(name);
}

}  // namespace

struct SqliteCheckpointer::Impl {
  std::string path;
  std::string thread_namespace;
  std::shared_ptr<Database> database;
  RunLocks run_locks;

  Impl(std::string path_, std::string thread_namespace_, std::shared_ptr<Database> database_, std::string lock_path)
      : path(std::move(path_)),
        thread_namespace(std::move(thread_namespace_)),
        database(std::move(database_)),
        run_locks(std::move(lock_path)) {}

  // `step` names the refusal of a call made while this thread reads a list's rows.
  template <class Body>
  auto run(std::string_view step, Body&& body) {
    return as_checkpoint_error([&] { return database->run_cancellable(std::forward<Body>(body), step); });
  }
};

SqliteCheckpointer::SqliteCheckpointer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SqliteCheckpointer::~SqliteCheckpointer() = default;

std::shared_ptr<SqliteCheckpointer> SqliteCheckpointer::open(std::string path, std::string thread_namespace) {
  // A path with a NUL names no file: the caller's value is refused, as
  // every NUL is (the database's own check words it as a failure to open).
  if (const std::size_t nul = path.find('\0'); nul != std::string::npos) {
    throw GraphError::checkpoint(fmt::format("sqlite open: nul byte found in provided data at position: {}", nul),
                                 core::ErrorKind::kRefusedValue);
  }
  return as_checkpoint_error([&] {
    std::shared_ptr<Database> database = Database::open(
        {.path = path,
         .set_pragmas = true,
         .checkpoints_in_background = true,
         .open_failure = "sqlite open", .names_path = true});
    std::string file = database->run_cancellable([&](Connection& connection) {
      prepare_tables(connection, path);
      return file_name(connection);
    });
    std::string lock_path = file.empty() ? std::string() : file + "-tarnwick-runs";
    auto impl = std::make_unique<Impl>(std::move(path), std::move(thread_namespace), std::move(database),
                                       std::move(lock_path));
    return std::shared_ptr<SqliteCheckpointer>(new SqliteCheckpointer(std::move(impl)));
  });
}

const std::string& SqliteCheckpointer::path() const noexcept { return impl_->path; }
const std::string& SqliteCheckpointer::thread_namespace() const noexcept { return impl_->thread_namespace; }

void SqliteCheckpointer::put(Checkpoint checkpoint) {
  impl_->run("sqlite put", [&](Connection& connection) { insert(connection, impl_->thread_namespace, checkpoint); });
}

std::optional<Checkpoint> SqliteCheckpointer::latest(std::string_view thread_id) {
  return impl_->run("sqlite latest",
                    [&](Connection& connection) { return read_latest(connection, impl_->thread_namespace, thread_id); });
}

std::optional<Checkpoint> SqliteCheckpointer::get_at_step(std::string_view thread_id, std::uint64_t step) {
  return impl_->run("sqlite get_at_step", [&](Connection& connection) -> std::optional<Checkpoint> {
    Statement row(connection, kAtStep, "sqlite get_at_step");
    bind_thread(row, impl_->thread_namespace, thread_id);
    row.bind_int64(3, static_cast<std::int64_t>(step));
    if (!row.step()) return std::nullopt;
    return checkpoint_of(read_row(row), thread_id);
  });
}

std::vector<Checkpoint> SqliteCheckpointer::list(std::string_view thread_id) {
  return impl_->run("sqlite list", [&](Connection& connection) {
    Statement rows(connection, kList, "sqlite list");
    bind_thread(rows, impl_->thread_namespace, thread_id);
    std::vector<Checkpoint> checkpoints;
    while (rows.step()) checkpoints.push_back(checkpoint_of(read_row(rows), thread_id));
    return checkpoints;
  });
}

namespace {

// The list's statement, stepped by its reader while it holds the
// connection: the statement goes (reset, ending the read) before the lock.
class SqliteRows final : public StoredRows {
 public:
  SqliteRows(std::shared_ptr<Database> database, tarnwick::sqlite::KeptLock guard, std::unique_ptr<Statement> rows,
             bool has_row)
      : database_(std::move(database)), guard_(std::move(guard)), rows_(std::move(rows)), has_row_(has_row) {}

  bool next(StoredRow& row) override {
    return as_checkpoint_error([&] {
      // The first step was taken where the read began.
      if (!std::exchange(is_first_, false) && has_row_) has_row_ = rows_->step();
      if (has_row_) row = read_row(*rows_);
      return has_row_;
    });
  }
  bool reads_as_it_goes() const noexcept override { return true; }

 private:
  std::shared_ptr<Database> database_;
  tarnwick::sqlite::KeptLock guard_;
  std::unique_ptr<Statement> rows_;
  bool has_row_;
  bool is_first_ = true;
};

}  // namespace

std::unique_ptr<StoredRows> SqliteCheckpointer::list_rows(std::string_view thread_id) {
  auto [guard, rows] = as_checkpoint_error([&] {
    return impl_->database->run_cancellable_keeping_lock([&](Connection& connection) {
      auto statement = std::make_unique<Statement>(connection, kList, "sqlite list");
      bind_thread(*statement, impl_->thread_namespace, thread_id);
      // The first step takes the file's read lock, the one wait a read has.
      const bool has_row = statement->step();
      return std::pair{std::move(statement), has_row};
    }, "sqlite list");
  });
  return std::make_unique<SqliteRows>(impl_->database, std::move(guard), std::move(rows.first), rows.second);
}

void SqliteCheckpointer::delete_thread(std::string_view thread_id) {
  impl_->run("sqlite delete_thread", [&](Connection& connection) {
    Transaction transaction(connection, "BEGIN IMMEDIATE", "sqlite delete_thread");
    for (const std::string_view sql : {kDeleteLease, kDelete}) {
      Statement remove(connection, sql, "sqlite delete_thread");
      bind_thread(remove, impl_->thread_namespace, thread_id);
      remove.run();
    }
    transaction.commit("sqlite delete_thread");
  });
}

void SqliteCheckpointer::rewrite(Rewrite rewrite) {
  impl_->run("sqlite rewrite", [&](Connection& connection) {
    Transaction transaction(connection, "BEGIN IMMEDIATE", "sqlite rewrite");
    if (rewrite.fresh_thread) {
      Statement any(connection, kAny, "sqlite rewrite");
      bind_thread(any, impl_->thread_namespace, *rewrite.fresh_thread);
      // Another writer may have filled it since fork_at looked.
      if (any.step() && any.int64_column(0) != 0) throw fork_target_taken(*rewrite.fresh_thread);
    }
    if (rewrite.cleared_thread) {
      Statement remove(connection, kDelete, "sqlite rewrite");
      bind_thread(remove, impl_->thread_namespace, *rewrite.cleared_thread);
      remove.run();
    }
    for (const Checkpoint& checkpoint : rewrite.checkpoints) insert(connection, impl_->thread_namespace, checkpoint);
    transaction.commit("sqlite rewrite");
  });
}

std::unique_ptr<RunHold> SqliteCheckpointer::hold_for_run(std::string_view thread_id) {
  std::unique_ptr<RunLock> lock = impl_->run_locks.hold(impl_->thread_namespace, thread_id);
  const std::int64_t token = new_lease_token();
  impl_->run("sqlite run lease", [&](Connection& connection) {
    Statement take(connection, kTakeLease, "sqlite run lease");
    bind_thread(take, impl_->thread_namespace, thread_id);
    take.bind_int64(3, token);
    take.run();
  });
  return std::make_unique<SqliteHold>(impl_->database, impl_->thread_namespace, std::move(lock),
                                      std::string(thread_id), token);
}

}  // namespace tarnwick::graph::sqlite
