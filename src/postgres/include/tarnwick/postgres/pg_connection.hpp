// One libpq connection driven in non-blocking mode, so that every wait for
// the server is a wait of the runtime kit (runtime/fd_wait.hpp): it observes
// the caller's cancel token (Ctrl-C from Python included). A wait that is
// cancelled asks the server to cancel the running statement, marks the
// connection broken and throws runtime::Cancelled. TLS is as the
// connection string asks (libpq's sslmode).
//
// Failures throw core::Error::other("{prefix}: {text}") with libpq's or the
// database's text, the prefix being the step name the caller passes with
// each call. A connection is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

struct pg_conn;
struct pg_result;

namespace tarnwick::postgres {

// A type's object id in the server's catalogue.
using Oid = unsigned int;
inline constexpr Oid kInt4Oid = 23;
inline constexpr Oid kInt8Oid = 20;
inline constexpr Oid kTextOid = 25;
inline constexpr Oid kTextArrayOid = 1009;

// A statement parameter, sent as text; `type` is the parameter's type oid
// (0: inferred by the server from the statement).
struct PgParam {
  std::string text;
  Oid type = 0;
};

// An owned result of one statement.
class PgRows {
 public:
  explicit PgRows(pg_result* result);
  int row_count() const;
  // The column's index; throws "{prefix}: no column {name}" when absent.
  int column(const char* name, std::string_view prefix) const;
  // The type the server gave column `column`.
  Oid column_type(int column) const;
  // The value as text; nullopt for SQL NULL.
  std::optional<std::string_view> value(int row, int column) const;

 private:
  struct Clear {
    void operator()(pg_result* result) const noexcept;
  };
  std::unique_ptr<pg_result, Clear> result_;
};

// One statement of a pipeline (PgConnection::run_pipeline).
struct PgCommand {
  const char* sql;
  std::span<const PgParam> params;
  std::string_view failure_prefix;  // the step name of this command's failure
};

class PgConnection {
 public:
  // Opens a connection from a parsed-and-checked connection string.
  static std::unique_ptr<PgConnection> open(const std::string& conninfo, std::string_view prefix);
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // False once the connection cannot be reused: closed by the server, left
  // inside a statement by a cancellation, or in a transaction.
  bool is_reusable() const;
  // is_reusable, after reading whatever arrived while idle, so that a
  // connection the server closed meanwhile is noticed.
  bool is_alive();
  // True inside a transaction block (begun, or failed and not yet ended).
  bool in_transaction() const;
  // Rolls back the transaction block the connection is in, so that it can
  // be reused; a connection where that fails (or is cancelled) is marked
  // broken instead.
  void abandon_transaction() noexcept;

  // One statement through the simple protocol (several may be in the text,
  // run by the server as one transaction).
  void run_simple(std::string_view prefix, const std::string& sql);
  // One parameterised statement; returns its rows.
  PgRows run(std::string_view prefix, const std::string& sql, std::span<const PgParam> params);
  // Runs the statement `sql` once per row of parameters, prepared once per
  // connection, all rows in one pipeline that the server runs as one
  // transaction: either every row is written or none.
  void run_batch(std::string_view prefix, const std::string& sql, std::size_t param_count,
                 std::span<const std::vector<std::string>> rows);
  // Sends every command at once and reads their results: one round trip.
  // Without a BEGIN among them the server runs them as one transaction.
  // Each statement text is prepared once per connection (in the same round
  // trip), so the server parses and plans it only on its first use.
  // Returns one result per command; the first failing command's step name
  // and text are thrown (the later commands are skipped by the server), and
  // a transaction the commands began is rolled back first.
  std::vector<PgRows> run_pipeline(std::span<const PgCommand> commands);

 private:
  explicit PgConnection(pg_conn* connection) : connection_(connection) {}
  [[noreturn]] void fail_with_connection_error();
  void flush();
  // Waits until a whole result can be read without blocking.
  void wait_until_not_busy();
  pg_result* next_result();
  void wait(bool for_write, bool is_bounded);
  void cancel_running_statement() noexcept;

  pg_conn* connection_;
  bool is_broken_ = false;
  std::string_view prefix_;  // the step name of the call running now
  // The name of `sql` prepared here, or a new name (not yet recorded) and
  // true when it must be prepared first.
  std::pair<std::string, bool> statement_name(const std::string& sql);

  std::unordered_map<std::string, std::string> prepared_;  // statement text -> its name here
  std::uint64_t next_statement_ = 0;
};

}  // namespace tarnwick::postgres
