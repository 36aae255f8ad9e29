// The statements of one SQLite connection (database.hpp hands the
// connection to one body at a time, under its lock).
//
// Every failure throws core::Error Other "{prefix}: {cause}" with the step
// name the caller gave (the cause alone for an empty name): SQLite's text,
// or "Invalid column type {type} at index: {i}, name: {name}" for a column
// read as a type it does not hold.
//
// REQUIRES: used only under the database's lock, by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tarnwick/core/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tarnwick::sqlite {

// core::Error Other "{prefix}: {cause}", or the cause alone for an empty prefix.
core::Error failure(std::string_view prefix, std::string_view cause);

// The connection as the statements see it: its handle and the statements
// prepared on it so far, kept for the connection's life (SQLite prepares a
// kept statement again by itself when the schema changes).
class Connection {
 public:
  explicit Connection(sqlite3* handle) noexcept;
  ~Connection();  // close()
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* handle() const noexcept { return handle_; }
  // Finalises the kept statements and closes the connection, at once
  // rather than with this object (null from then on); a second call does
  // nothing.
  void close() noexcept;
  // The statement of `sql`, prepared on first use; failures carry `prefix`.
  sqlite3_stmt* prepared(std::string_view sql, std::string_view prefix);
  // True inside a transaction (not in autocommit mode).
  bool in_transaction() const noexcept;

  // While on, a running statement is interrupted (it fails with SQLite's
  // "interrupted", its transaction rolled back) once the calling thread's
  // cancel token is cancelled: the connection's progress handler runs
  // runtime::cancellation_point every few hundred virtual-machine steps,
  // so Ctrl-C is seen inside a long write. Off by default: work that must
  // run to its end whatever its caller does (Database::run) stays whole.
  // Returns the previous setting.
  bool set_interruptible(bool is_interruptible) noexcept;

 private:
  static int on_progress(void* connection) noexcept;

  sqlite3* handle_;
  bool is_interruptible_ = false;
  std::unordered_map<std::string, sqlite3_stmt*> statements_;
};

// One use of a kept statement, reset and unbound when this object goes.
class Statement {
 public:
  // Prepares `sql` (or takes the kept one); failures carry `prefix`, as do
  // the later ones until fail_as() names another step. `prefix` must
  // outlive the statement (a literal).
  Statement(Connection& connection, std::string_view sql, std::string_view prefix = {});
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // The step name of the failures from here on.
  void fail_as(std::string_view prefix) noexcept { prefix_ = prefix; }

  // Parameters are numbered from 1. The bytes are copied.
  void bind_text(int index, std::string_view text);
  void bind_blob(int index, std::string_view bytes);
  void bind_int64(int index, std::int64_t value);
  // Binds the bytes where they lie, without a copy: they must stay as they
  // are until this object goes (which unbinds them).
  void bind_blob_in_place(int index, std::string_view bytes);
  // Binds a pointer that only an SQL function of the caller's reads back
  // (sqlite3_value_pointer with the same `type`, a literal); SQL sees a
  // NULL. It must stay valid until this object goes.
  void bind_pointer(int index, void* pointer, const char* type);

  // Steps once: true with a row to read, false when done.
  bool step();
  // Steps until done, ignoring rows.
  void run();

  // Column `index` of the current row, which must hold the type asked for
  // (an integer for int64_column). Views are valid until the next step.
  std::string_view blob_column(int index);
  std::string_view text_column(int index);
  std::int64_t int64_column(int index);
  // True when column `index` of the current row holds text.
  bool is_text(int index) const;

 private:
  [[noreturn]] void fail() const;
  [[noreturn]] void fail_column_type(int index, int type) const;

  sqlite3* connection_;
  sqlite3_stmt* statement_;
  std::string_view prefix_;
};

// A transaction begun by `begin` ("BEGIN IMMEDIATE" for a writer that reads
// first, "BEGIN DEFERRED" for a reader), rolled back when this object goes
// without commit() having succeeded, so that a failure or a cancellation
// leaves nothing of it and the connection usable.
class Transaction {
 public:
  Transaction(Connection& connection, std::string_view begin, std::string_view prefix);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void commit(std::string_view prefix);

 private:
  Connection& connection_;
};

}  // namespace tarnwick::sqlite
