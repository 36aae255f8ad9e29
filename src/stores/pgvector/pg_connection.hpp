// One libpq connection driven in non-blocking mode, so that every wait for
// the server is a wait of the runtime kit (runtime/fd_wait.hpp): it observes
// the caller's cancel token (Ctrl-C from Python included). A wait that is
// cancelled asks the server to cancel the running statement, marks the
// connection broken and throws runtime::Cancelled.
//
// Failures throw core::Error::other("pgvector: {}") with libpq's or the
// database's text. A connection is used by one thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <libpq-fe.h>

namespace tarnwick::stores::pgvector {

// A statement parameter, sent as text; `type` is the parameter's type oid
// (0: inferred by the server from the statement).
struct PgParam {
  std::string text;
  Oid type = 0;
};

// An owned result of one statement, rows read by column name.
class PgRows {
 public:
  explicit PgRows(PGresult* result) : result_(result, &PQclear) {}
  int row_count() const { return PQntuples(result_.get()); }
  // The column's index; throws "pgvector: no column {}" when absent.
  int column(const char* name) const;
  // The value as text; nullopt for SQL NULL.
  std::optional<std::string_view> value(int row, int column) const;

 private:
  std::unique_ptr<PGresult, decltype(&PQclear)> result_;
};

class PgConnection {
 public:
  // Opens a connection from a parsed-and-checked connection string.
  static std::unique_ptr<PgConnection> open(const std::string& conninfo);
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // False once the connection cannot be reused: closed by the server, left
  // inside a statement by a cancellation, or in a transaction.
  bool is_reusable() const;
  // is_reusable, after reading whatever arrived while idle, so that a
  // connection the server closed meanwhile is noticed.
  bool is_alive();

  // One statement through the simple protocol (several may be in the text).
  void run_simple(const std::string& sql);
  // One parameterised statement; returns its rows.
  PgRows run(const std::string& sql, std::span<const PgParam> params);
  // Runs the statement `sql` once per row of parameters, prepared once per
  // connection, all rows in one pipeline that the server runs as one
  // transaction: either every row is written or none.
  void run_batch(const std::string& sql, std::size_t param_count, std::span<const std::vector<std::string>> rows);

 private:
  explicit PgConnection(PGconn* connection) : connection_(connection) {}
  [[noreturn]] void fail_with_connection_error();
  void flush();
  // Waits until a whole result can be read without blocking.
  void wait_until_not_busy();
  PGresult* next_result();
  void wait(bool for_write, bool is_bounded);
  void cancel_running_statement() noexcept;

  PGconn* connection_;
  bool is_broken_ = false;
  std::vector<std::string> prepared_;  // statement texts prepared here; a text's position is its name
};

}  // namespace tarnwick::stores::pgvector
