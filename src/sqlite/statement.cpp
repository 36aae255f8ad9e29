/*
 * Runs SQL on one SQLite connection, with errors from preparing, binding, stepping and column
 * reads thrown as core::Error. A Statement borrows its handle from the Connection, which compiles
 * each distinct SQL text once and keeps it. The Statement binds, steps, reads the row and gives
 * the handle back clean when it goes. Transaction runs its begin and commit through the same path,
 * and its destructor asks SQLite itself whether anything is left to roll back. Statements and
 * transactions must end before the Connection closes, as close() finalises the handles they use.
 */
#include "tarnwick/sqlite/statement.hpp"

#include <utility>

#include <fmt/format.h>

#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/wait.hpp"
#include "tarnwick/sqlite/library.hpp"

namespace tarnwick::sqlite {
namespace {

// Virtual-machine steps between two looks at the cancel token: tens of
// microseconds of work.
constexpr int kProgressSteps = 1000;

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

core::Error failure(std::string_view prefix, std::string_view cause) {
  if (prefix.empty()) return core::Error::other(std::string(cause));
  return core::Error::other(fmt::format("{}: {}", prefix, cause));
}

// SQLite keeps `this` as the handler's argument, so the object must stay at one address while the
// connection is open. A null handle gets no handler.
Connection::Connection(sqlite3* handle) noexcept : handle_(handle) {
  if (handle_ != nullptr) library().progress_handler(handle_, kProgressSteps, &Connection::on_progress, this);
}

// Runs on the thread that is inside SQLite for this connection, so the token looked at is that
// caller's. A nonzero result makes SQLite stop the running statement.
int Connection::on_progress(void* connection) noexcept {
  if (!static_cast<Connection*>(connection)->is_interruptible_) return 0;
  try {
    runtime::cancellation_point();
    return 0;
  } catch (const runtime::Cancelled&) {
    return 1;  // nothing may unwind through SQLite: it interrupts instead
  }
}

bool Connection::set_interruptible(bool is_interruptible) noexcept {
  return std::exchange(is_interruptible_, is_interruptible);
}

Connection::~Connection() { close(); }

void Connection::close() noexcept {
  // Finalised before the close: close_v2 would otherwise keep the connection half alive until its
  // last statement went.
  for (const auto& [sql, statement] : statements_) library().finalize(statement);
  statements_.clear();
  // The exchange leaves null behind, and close_v2 does nothing with null, which is what makes a
  // second call harmless.
  library().close_v2(std::exchange(handle_, nullptr));
}

// The key is the exact text, and nothing is dropped before close(), so values belong in parameters
// rather than in the SQL. Two live Statements with one text would share a handle, and the end of
// either would reset the other.
sqlite3_stmt* Connection::prepared(std::string_view sql, std::string_view prefix) {
  if (auto found = statements_.find(std::string(sql)); found != statements_.end()) return found->second;
  sqlite3_stmt* statement = nullptr;
  // The length is passed, so `sql` needs no terminating zero. With no tail asked for, only the
  // first statement of the text is compiled.
  const int code = library().prepare_v3(handle_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                      &statement, nullptr);
  if (code != SQLITE_OK) throw failure(prefix, library().errmsg(handle_));
  statements_.emplace(std::string(sql), statement);
  return statement;
}

bool Connection::in_transaction() const noexcept { return library().get_autocommit(handle_) == 0; }

Statement::Statement(Connection& connection, std::string_view sql, std::string_view prefix)
    : connection_(connection.handle()), statement_(connection.prepared(sql, prefix)), prefix_(prefix) {}

// Reset comes first, as it ends the run and its hold on the file; it keeps the bindings, so they
// are cleared apart. Its result is ignored because it only repeats a failure step() has already
// thrown.
Statement::~Statement() {
  library().reset(statement_);
  library().clear_bindings(statement_);
}

// The message is that of the connection's latest call, so this must come before any other SQLite
// call on it.
void Statement::fail() const { throw failure(prefix_, library().errmsg(connection_)); }

void Statement::fail_column_type(int index, int type) const {
  throw failure(prefix_, fmt::format("Invalid column type {} at index: {}, name: {}", column_type_name(type), index,
                                     library().column_name(statement_, index)));
}

void Statement::bind_text(int index, std::string_view text) {
  // A null pointer would bind NULL, not an empty text.
  const char* data = text.empty() ? "" : text.data();
  if (library().bind_text64(statement_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) fail();
}

void Statement::bind_blob(int index, std::string_view bytes) {
  const char* data = bytes.empty() ? "" : bytes.data();
  if (library().bind_blob64(statement_, index, data, bytes.size(), SQLITE_TRANSIENT) != SQLITE_OK) fail();
}

void Statement::bind_blob_in_place(int index, std::string_view bytes) {
  const char* data = bytes.empty() ? "" : bytes.data();
  // SQLite keeps only the address; the empty literal lives as long as the process, so it is fine
  // here too.
  if (library().bind_blob64(statement_, index, data, bytes.size(), SQLITE_STATIC) != SQLITE_OK) fail();
}

void Statement::bind_pointer(int index, void* pointer, const char* type) {
  // The null last argument is the destructor: SQLite never frees the pointer, which stays the
  // caller's.
  if (library().bind_pointer(statement_, index, pointer, type, nullptr) != SQLITE_OK) fail();
}

void Statement::bind_int64(int index, std::int64_t value) {
  if (library().bind_int64(statement_, index, value) != SQLITE_OK) fail();
}

bool Statement::step() {
  const int code = library().step(statement_);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  fail();
}

void Statement::run() {
  while (step()) {
  }
}

std::string_view Statement::blob_column(int index) {
  const int type = library().column_type(statement_, index);
  if (type != SQLITE_BLOB) fail_column_type(index, type);
  const void* data = library().column_blob(statement_, index);
  const int size = library().column_bytes(statement_, index);
  // A blob of zero length comes back as a null pointer, so an empty blob reads as an empty view.
  if (data == nullptr) return {};
  return {static_cast<const char*>(data), static_cast<std::size_t>(size)};
}

std::string_view Statement::text_column(int index) {
  const int type = library().column_type(statement_, index);
  if (type != SQLITE_TEXT) fail_column_type(index, type);
  const unsigned char* data = library().column_text(statement_, index);
  // Asked after column_text, so that it counts the UTF-8 bytes just returned: a text of one "é"
  // gives 2.
  const int size = library().column_bytes(statement_, index);
  if (data == nullptr) return {};
  return {reinterpret_cast<const char*>(data), static_cast<std::size_t>(size)};
}

std::int64_t Statement::int64_column(int index) {
  const int type = library().column_type(statement_, index);
  // Nothing is converted: a NULL in column 0 named "n" throws "Invalid column type Null at index:
  // 0, name: n", and a real 3.0 is refused too.
  if (type != SQLITE_INTEGER) fail_column_type(index, type);
  return library().column_int64(statement_, index);
}

bool Statement::is_text(int index) const { return library().column_type(statement_, index) == SQLITE_TEXT; }

Transaction::Transaction(Connection& connection, std::string_view begin, std::string_view prefix)
    : connection_(connection) {
  // The temporary is reset at the end of this line. If the begin throws, the destructor does not
  // run, so no rollback is tried.
  Statement(connection, begin, prefix).run();
}

Transaction::~Transaction() {
  // Autocommit is back after a successful commit, or when SQLite has already rolled back by
  // itself; a failed COMMIT that left the transaction open goes on to the rollback.
  if (!connection_.in_transaction()) return;
  // The rollback of a cancelled caller must not be interrupted in turn.
  const bool was_interruptible = connection_.set_interruptible(false);
  // Its outcome cannot change anything: a failed rollback leaves SQLite to
  // end the transaction with the connection.
  library().exec(connection_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  connection_.set_interruptible(was_interruptible);
}

void Transaction::commit(std::string_view prefix) { Statement(connection_, "COMMIT", prefix).run(); }

}  // namespace tarnwick::sqlite
