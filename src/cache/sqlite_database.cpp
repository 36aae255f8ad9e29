/*
 * Keeps blobs under text keys in a SQLite table, each with the time it was written. SqliteTable
 * opens the database, which creates the table, and builds its SQL texts; each operation hands
 * SqliteDatabase::run() a closure that works on the SqliteConnection. The connection keeps
 * compiled statements by their SQL text, and a SqliteStatement borrows one for a single use: bind,
 * step, read, then reset in its destructor. SQLite's failures are thrown as core::Error with
 * SQLite's own message.
 */
#include "sqlite_database.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <sqlite3.h>

#include "tarnwick/runtime/cancel.hpp"

namespace tarnwick::cache {
namespace {

constexpr int kBusyTimeoutMs = 5000;

// SQLite's busy timeout, but given up at once for a cancelled caller: a
// statement run on the caller's thread must not hold back Ctrl-C for five
// seconds while another process writes.
int busy_wait(void* /*unused*/, int attempt) {
  static constexpr int kDelaysMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  constexpr int kSteps = static_cast<int>(std::size(kDelaysMs));
  // Returning 0 makes SQLite give up and report the database as busy; 1 makes it try the lock
  // again.
  if (runtime::current_cancel_token().is_cancelled()) return 0;
  int waited_ms = 0;
  // `attempt` counts the earlier calls for the same lock, so the time waited is added up from the
  // table, not measured. For attempt 3 it is 1 + 2 + 5 = 8 ms, and the next delay is 10 ms.
  for (int step = 0; step < std::min(attempt, kSteps); ++step) waited_ms += kDelaysMs[step];
  if (attempt > kSteps) waited_ms += (attempt - kSteps) * kDelaysMs[kSteps - 1];
  if (waited_ms >= kBusyTimeoutMs) return 0;
  // The last delay is cut to what is left: the table sums to 328 ms, so attempt 58 has waited 328
  // + 46 * 100 = 4928 ms and sleeps 72 ms, and attempt 59 gives up.
  const int delay_ms = std::min(kDelaysMs[std::min(attempt, kSteps - 1)], kBusyTimeoutMs - waited_ms);
  std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  return 1;
}

// The connection's message describes its latest failed call, so it has to be read before another
// call is made on it. Without a connection only the code can give a text.
core::Error sqlite_error(sqlite3* connection, int code) {
  return core::Error::other(connection != nullptr ? sqlite3_errmsg(connection) : sqlite3_errstr(code));
}

std::string_view column_type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_NULL: return "Null";
    default: return "Blob";
  }
}

}  // namespace

std::shared_ptr<SqliteDatabase> SqliteDatabase::open(std::string_view path, std::string_view schema,
                                                     bool set_pragmas) {
  // SQLite takes a C string, which ends at the first NUL: "a\0b" would open the file "a".
  if (std::size_t nul = path.find('\0'); nul != std::string_view::npos) {
    throw core::Error::other(fmt::format("nul byte found in provided data at position: {}", nul));
  }
  const std::string path_text(path);
  sqlite3* connection = nullptr;
  // The cache's own lock serialises every use, so SQLite's mutex is off.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int code = sqlite3_open_v2(path_text.c_str(), &connection, flags, nullptr);
  // From here the database owns the connection, so every failure closes it.
  std::shared_ptr<SqliteDatabase> database(new SqliteDatabase(connection));
  if (code != SQLITE_OK) throw sqlite_error(connection, code);
  // Error codes now carry their detailed form; SQLITE_OK, SQLITE_ROW and SQLITE_DONE, the ones
  // compared here, stay the same.
  sqlite3_extended_result_codes(connection, 1);
  sqlite3_busy_handler(connection, busy_wait, nullptr);
  if (set_pragmas) {
    // Either setting may be refused (a read-only file, an in-memory URI):
    // the cache works without them.
    sqlite3_exec(connection, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(connection, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
  }
  // Runs at every open, so the schema must be repeatable; cache_table_schema() uses IF NOT EXISTS
  // for that.
  const std::string schema_text(schema);
  code = sqlite3_exec(connection, schema_text.c_str(), nullptr, nullptr, nullptr);
  if (code != SQLITE_OK) throw sqlite_error(connection, code);
  return database;
}

SqliteDatabase::~SqliteDatabase() = default;

// Statements go first: sqlite3_close_v2() keeps a connection alive as long as one of them is not
// finalized. A null handle is ignored.
SqliteConnection::~SqliteConnection() {
  for (const auto& [sql, statement] : statements_) sqlite3_finalize(statement);
  sqlite3_close_v2(handle_);
}

// Compiles each SQL text once and keeps it until the connection is destroyed, which also owns the
// returned pointer. Values must be bound and not written into the SQL, or every new value would
// add an entry to the map.
sqlite3_stmt* SqliteConnection::prepared(std::string_view sql) {
  if (auto found = statements_.find(std::string(sql)); found != statements_.end()) return found->second;
  sqlite3_stmt* statement = nullptr;
  const int code = sqlite3_prepare_v3(handle_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                      &statement, nullptr);
  if (code != SQLITE_OK) throw sqlite_error(handle_, code);
  statements_.emplace(std::string(sql), statement);
  return statement;
}

// Two objects with the same SQL on one connection would share one compiled statement, so only one
// may be in use at a time.
SqliteStatement::SqliteStatement(SqliteConnection& connection, std::string_view sql)
    : connection_(connection.handle()), statement_(connection.prepared(sql)) {}

// The reset ends the statement's hold on the database and readies it for its next use. It does not
// clear bindings, so the copied key and blob are released separately.
SqliteStatement::~SqliteStatement() {
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
}

// Reads the connection's latest error code, so it must directly follow the call that failed.
void SqliteStatement::fail() const { throw sqlite_error(connection_, sqlite3_errcode(connection_)); }

// Parameters count from 1. SQLITE_TRANSIENT makes SQLite copy the text at once, so the caller's
// bytes need not last until step().
void SqliteStatement::bind_text(int index, std::string_view text) {
  if (sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
    fail();
  }
}

void SqliteStatement::bind_blob(int index, std::string_view bytes) {
  // A null pointer would bind NULL, not an empty blob.
  const char* data = bytes.empty() ? "" : bytes.data();
  if (sqlite3_bind_blob64(statement_, index, data, bytes.size(), SQLITE_TRANSIENT) != SQLITE_OK) fail();
}

void SqliteStatement::bind_int64(int index, std::int64_t value) {
  if (sqlite3_bind_int64(statement_, index, value) != SQLITE_OK) fail();
}

// True when a row is ready to read, false when the statement has finished. A write without result
// rows is carried out by one call.
bool SqliteStatement::step() {
  int code = sqlite3_step(statement_);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  // This throws, so the function does not run off its end without a value.
  fail();
}

// Columns count from 0, unlike parameters. The view points into SQLite's memory and ends with the
// next step() or the reset, so bytes needed longer have to be copied.
std::string_view SqliteStatement::blob_column(int index) {
  const int type = sqlite3_column_type(statement_, index);
  if (type != SQLITE_BLOB) {
    throw core::Error::other(fmt::format("Invalid column type {} at index: {}, name: {}", column_type_name(type), index,
                                         sqlite3_column_name(statement_, index)));
  }
  const void* data = sqlite3_column_blob(statement_, index);
  const int size = sqlite3_column_bytes(statement_, index);
  // SQLite gives a null pointer for a blob of length zero; that is an empty value, not an error.
  if (data == nullptr) return {};
  return {static_cast<const char*>(data), static_cast<std::size_t>(size)};
}

// A table name cannot be a bound parameter, so it becomes part of the SQL text and must be a valid
// name there.
std::string cache_table_schema(std::string_view table) {
  return fmt::format(
      "\n"
      "            CREATE TABLE IF NOT EXISTS {} (\n"
      "                key TEXT PRIMARY KEY,\n"
      "                value BLOB NOT NULL,\n"
      "                ts_ms INTEGER NOT NULL\n"
      "            );\n"
      "            ",
      table);
}

std::int64_t unix_time_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0 instead of a negative time.
  if (since_epoch.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

core::Error join_error(const std::exception_ptr& failure) {
  return core::Error::other(fmt::format("join: {}", core::describe_exception(failure)));
}

// The SQL texts sit behind a shared pointer, so that each closure holds them itself and does not
// refer back to the table object.
SqliteTable::SqliteTable(std::string_view path, std::string_view table, bool set_pragmas)
    : database_(SqliteDatabase::open(path, cache_table_schema(table), set_pragmas)),
      statements_(std::make_shared<const Statements>(Statements{
          fmt::format("SELECT value FROM {} WHERE key = ?1", table),
          fmt::format("INSERT OR REPLACE INTO {} (key, value, ts_ms) VALUES (?1, ?2, ?3)", table),
          fmt::format("DELETE FROM {} WHERE key = ?1", table),
          fmt::format("DELETE FROM {}", table),
      })) {}

void SqliteTable::put(std::string_view key, std::string blob) const {
  // The closure owns copies of the key and the blob, so it does not depend on the caller's view.
  SqliteDatabase::run(database_, [statements = statements_, key = std::string(key), blob = std::move(blob)](
                                     SqliteConnection& connection) {
    // Taken when the closure runs, not when put() is called. Writing an existing key replaces its
    // row, time included.
    const std::int64_t ts_ms = unix_time_ms();
    SqliteStatement insert(connection, statements->insert);
    insert.bind_text(1, key);
    insert.bind_blob(2, blob);
    insert.bind_int64(3, ts_ms);
    insert.step();
  });
}

// A key that is not in the table deletes no row, which is no error.
void SqliteTable::invalidate(std::string_view key) const {
  SqliteDatabase::run(database_, [statements = statements_, key = std::string(key)](SqliteConnection& connection) {
    SqliteStatement remove(connection, statements->remove);
    remove.bind_text(1, key);
    remove.step();
  });
}

// Deletes the rows but leaves the table, so the other statements go on working.
void SqliteTable::clear() const {
  SqliteDatabase::run(database_, [statements = statements_](SqliteConnection& connection) {
    SqliteStatement remove(connection, statements->remove_all);
    remove.step();
  });
}

}  // namespace tarnwick::cache
