// One libpq connection driven in non-blocking mode, so that every wait for
// the server is a wait of the runtime kit (runtime/fd_wait.hpp): it observes
// the caller's cancel token (Ctrl-C from Python included), and long
// pipelines look at it every few hundred commands. A cancelled call asks
// the server to cancel the running statement (waiting at most half a
// second for it, pg_cancel.hpp), shuts the connection down when the server
// did not answer, marks it broken and throws runtime::Cancelled. TLS is as
// the connection string asks (libpq's sslmode).
//
// Statements are prepared once per connection (named, kept by the server
// session) only where the session is really this connection's. Behind a
// transaction pooler (PgBouncer in transaction mode) a server session is
// lent for one transaction and then passes to other clients, so a named
// statement would be missing on the next transaction's session and in the
// way of the next client's same name; there every statement is sent as the
// unnamed one, parsed with each use. Which it is, is known at the open (one
// round trip more): a pooler answers the start-up with a process number of
// its own making, the server process then gives another for itself.
//
// Failures throw core::Error::other("{prefix}: {text}") with libpq's or the
// database's text, the prefix being the step name the caller passes with
// each call, every credential of the connection string redacted. A
// connection is used by one thread at a time.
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

namespace tarnwick::service {
class Credentials;
}

namespace tarnwick::postgres {

// A type's object id in the server's catalogue.
using Oid = unsigned int;
inline constexpr Oid kInt4Oid = 23;
inline constexpr Oid kInt8Oid = 20;
inline constexpr Oid kTextOid = 25;
inline constexpr Oid kTextArrayOid = 1009;

// A statement parameter; `type` is the parameter's type oid (0: inferred by
// the server from the statement). `text` holds its text form, or, when
// `is_binary`, its bytes in the binary form of `type` (a bytea's bytes as
// they are, with no hexadecimal doubling).
struct PgParam {
  std::string text;
  Oid type = 0;
  bool is_binary = false;
  // A binary value's bytes lent by the caller in place of `text` (left
  // empty): no copy of a large value is made before libpq's own. They must
  // stay as they are until the statement has been sent.
  std::optional<std::string_view> lent{};

  std::string_view bytes() const noexcept { return lent ? *lent : std::string_view(text); }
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
  // Result columns in their binary forms (big-endian integers, a bytea's
  // bytes as they are) rather than as text.
  bool binary_results = false;
};

class PgConnection {
 public:
  // Opens a connection from a parsed-and-checked connection string; its
  // failures, and every later one, have `credentials` redacted (which must
  // outlive the connection).
  static std::unique_ptr<PgConnection> open(const std::string& conninfo, std::string_view prefix,
                                            const service::Credentials& credentials);
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // False once the connection cannot be reused: closed by the server, left
  // inside a statement by a cancellation, in a transaction, or inherited.
  bool is_reusable() const;
  // True in a child of fork() for a connection opened before it (forks.hpp):
  // its server session is the parent's. Not reusable; destroyed, it closes
  // the child's copy of its socket without a word to the server.
  bool is_inherited() const noexcept;
  // is_reusable, after reading whatever arrived while idle, so that a
  // connection the server closed meanwhile is noticed (its farewell and
  // then the end of the stream). Does not wait.
  bool is_alive();
  // True where the server session is this connection's for its whole life
  // (statements are then prepared once); false behind a pooler.
  bool is_session_ours() const noexcept { return is_session_ours_; }
  // Starts a new use (a pool's lease): forgets how the last one failed.
  void begin_use() noexcept;
  // True when the last failure happened while this use's first request was
  // being sent, before any of it was written (a connection the server had
  // closed), and nothing of this use ran before it: the server cannot have
  // run any of it, so the whole use may be run again on another connection.
  bool failed_before_server_ran() const noexcept { return failed_while_sending_; }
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
  // Sends every command at once and reads their results: one round trip.
  // Without a BEGIN among them the server runs them as one transaction.
  // Where the session is ours, each statement text is prepared once per
  // connection (in the same round trip), so the server parses and plans it
  // only on its first use.
  // Returns one result per command; the first failing command's step name
  // and text are thrown (the later commands are skipped by the server), and
  // a transaction the commands began is rolled back first.
  std::vector<PgRows> run_pipeline(std::span<const PgCommand> commands);

  // One statement whose rows are then read one at a time (next_row), each
  // freed as the next comes: a large result never lies whole in memory,
  // and its first rows are used while the server still sends the rest.
  // The statement is prepared as run_pipeline prepares, in the same round trip;
  // a failure to prepare it is thrown here.
  // Until next_row has answered nullopt the connection is busy: a use left
  // there (its reader gone early) is not reusable, so its lease closes it.
  void send_streamed(const PgCommand& command);
  // The next row of the streamed statement, as a result of one row; nullopt
  // after the last, once (the connection is then idle again). A failing
  // statement throws its step name and text.
  std::optional<PgRows> next_row();

 private:
  PgConnection(pg_conn* connection, const service::Credentials& credentials);
  [[noreturn]] void fail_with_connection_error();
  // core::Error::other("{prefix}: {text}"), the credentials redacted.
  [[noreturn]] void fail(std::string_view prefix, std::string_view text) const;
  // A send of libpq that failed: the connection's error, noted as a failure
  // before the server could run anything.
  [[noreturn]] void fail_sending();
  // Every kCommandsPerCheck commands of a pipeline: Ctrl-C is answered.
  void cancellation_point(std::size_t command);
  void flush();
  // Waits until a whole result can be read without blocking.
  void wait_until_not_busy();
  pg_result* next_result();
  // `may_be_ready`: looks without blocking first, for a read in the
  // middle of a result.
  void wait(bool for_write, bool is_bounded, bool may_be_ready = false);
  void cancel_running_statement() noexcept;
  // The server process's own number for itself (pg_backend_pid()).
  int server_process();

  pg_conn* connection_;
  const service::Credentials& credentials_;
  bool is_broken_ = false;
  bool has_written_ = false;  // some of this use's requests may have been sent
  bool failed_while_sending_ = false;
  bool is_session_ours_ = false;
  const std::uint64_t forks_;  // runtime::forks_of_this_process() at the open
  std::string_view prefix_;  // the step name of the call running now
  // The name of `sql` prepared here, or a new name (not yet recorded) and
  // true when it must be prepared first.
  std::pair<std::string, bool> statement_name(const std::string& sql);

  // Reads what is left of a streamed statement's results and leaves its pipeline.
  void finish_streamed();

  std::unordered_map<std::string, std::string> prepared_;  // statement text -> its name here
  std::uint64_t next_statement_ = 0;
};

}  // namespace tarnwick::postgres
