#include "tarnwick/graph/sqlite/sqlite_checkpointer.hpp"

#include <sqlite3.h>

#include <utility>

#include <fmt/format.h>

#include "run_locks.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/graph/error.hpp"
#include "tarnwick/graph/stored_checkpoint.hpp"
#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/sqlite/database.hpp"

namespace tarnwick::graph::sqlite {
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
// A run's put: the same row, written only when its hold (?8, a pointer
// bound for the function) still holds the thread. The function runs inside
// the statement, after its write transaction has taken the file's write
// lock, so no other writer comes between the look and the write.
constexpr std::string_view kHeldInsert =
    "INSERT INTO tarnwick_checkpoints (namespace, thread_id, step, state, frontier, interrupt, ts_ms) "
    "SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7 WHERE tarnwick_run_hold(?8)";
constexpr char kHoldFunction[] = "tarnwick_run_hold";
constexpr char kHoldPointer[] = "tarnwick::graph::sqlite::SqliteHold";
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

std::string_view bytes_view(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::span<const std::uint8_t> byte_span(std::string_view bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// Writes the checkpoint's row; `hold`, when given, is bound for the held
// insert's function.
void insert(Connection& connection, std::string_view thread_namespace, const Checkpoint& checkpoint,
            void* hold = nullptr) {
  const std::vector<std::uint8_t> frontier = encode_frontier(checkpoint);
  const std::optional<std::vector<std::uint8_t>> interrupt = encode_interrupt(checkpoint);
  Statement statement(connection, hold != nullptr ? kHeldInsert : kInsert, "sqlite put");
  if (hold != nullptr) statement.bind_pointer(8, hold, kHoldPointer);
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
    Statement write(connection, kWriteVersion, "sqlite schema");
    write.bind_int64(1, kCheckpointSchemaVersion);
    write.run();
  }
  Statement(connection, kStepIndex, "sqlite schema").run();
  transaction.commit("sqlite schema");
}

// A run's hold: its thread's lock, through which the run writes. Each put
// of a lock that can be lost asks it, inside the insert, whether it still
// holds the thread (kHeldInsert); once it does not, nothing more is written.
class SqliteHold final : public RunHold {
 public:
  SqliteHold(std::shared_ptr<Database> database, std::string thread_namespace, std::unique_ptr<RunLock> lock,
             std::string thread_id)
      : database_(std::move(database)),
        thread_namespace_(std::move(thread_namespace)),
        lock_(std::move(lock)),
        thread_id_(std::move(thread_id)) {}

  void put(Checkpoint checkpoint) override {
    if (lost_) throw thread_lost_its_hold(thread_id_, *lost_);
    void* fenced = lock_->can_be_lost() ? this : nullptr;
    try {
      as_checkpoint_error([&] {
        database_->run_cancellable(
            [&](Connection& connection) { insert(connection, thread_namespace_, checkpoint, fenced); }, "sqlite put");
      });
    } catch (const GraphError&) {
      // The insert failed because its look found the hold lost.
      if (lost_) throw thread_lost_its_hold(thread_id_, *lost_);
      throw;
    }
  }

  // The store's own read: the file has one connection, which the hold shares.
  std::optional<Checkpoint> latest() override {
    return as_checkpoint_error([&] {
      return database_->run_cancellable(
          [&](Connection& connection) { return read_latest(connection, thread_namespace_, thread_id_); },
          "sqlite latest");
    });
  }

  // The look of kHeldInsert's function: why the hold is lost, or null.
  const std::string* look() noexcept {
    try {
      if (!lost_) lost_ = lock_->why_lost();
      return lost_ ? &*lost_ : nullptr;
    } catch (...) {
      static const std::string unknown = "its lock file could not be checked";
      return &unknown;
    }
  }

 private:
  std::shared_ptr<Database> database_;
  std::string thread_namespace_;
  std::unique_ptr<RunLock> lock_;
  std::string thread_id_;
  std::optional<std::string> lost_;
};

// tarnwick_run_hold(hold): 1 while the bound hold holds its thread; fails
// the statement with the reason once it does not.
void run_hold_function(sqlite3_context* context, int /*count*/, sqlite3_value** arguments) {
  auto* hold = static_cast<SqliteHold*>(sqlite3_value_pointer(arguments[0], kHoldPointer));
  if (hold == nullptr) {
    sqlite3_result_error(context, "tarnwick_run_hold: no hold bound", -1);
    return;
  }
  if (const std::string* why = hold->look()) {
    sqlite3_result_error(context, why->c_str(), static_cast<int>(why->size()));
    return;
  }
  sqlite3_result_int(context, 1);
}

// Gives the connection the held insert's function; only statements of our
// own may call it (not a file's views or triggers).
void add_hold_function(Connection& connection) {
  const int code = sqlite3_create_function_v2(connection.handle(), kHoldFunction, 1, SQLITE_UTF8 | SQLITE_DIRECTONLY,
                                              nullptr, &run_hold_function, nullptr, nullptr, nullptr);
  if (code != SQLITE_OK) throw tarnwick::sqlite::failure("sqlite open", sqlite3_errstr(code));
}

// The database's own file, empty for one without a file.
std::string file_name(Connection& connection) {
  const char* name = sqlite3_db_filename(connection.handle(), "main");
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
      add_hold_function(connection);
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
    Statement remove(connection, kDelete, "sqlite delete_thread");
    bind_thread(remove, impl_->thread_namespace, thread_id);
    remove.run();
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
  return std::make_unique<SqliteHold>(impl_->database, impl_->thread_namespace,
                                      impl_->run_locks.hold(impl_->thread_namespace, thread_id),
                                      std::string(thread_id));
}

}  // namespace tarnwick::graph::sqlite
