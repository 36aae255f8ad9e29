/*
 * Keeps per-session chat logs in Postgres through a shared connection pool, with one pinned
 * message per session in a table of its own. The operations bound to a session first turn its id
 * into a checked parameter, then run prepared command lists inside the pool's run callback.
 * Appends and deletions of messages open a transaction and take the session's advisory lock before
 * they touch rows, so sequence numbers are computed by one writer at a time. Reads go back through
 * small decoders that check column type and NULL before the JSON is parsed. Decoding failures
 * become errors prefixed with the step that failed.
 */
#include "tarnwick/memory/postgres/postgres_chat_history.hpp"

#include <array>
#include <charconv>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "tarnwick/core/error.hpp"
#include "tarnwick/core/json.hpp"
#include "tarnwick/core/wall_clock.hpp"
#include "tarnwick/postgres/pg_pool.hpp"
#include "tarnwick/postgres/schema_lock.hpp"
#include "tarnwick/runtime/wait.hpp"
#include "tarnwick/trace/trace.hpp"

namespace tarnwick::memory::postgres {
namespace {

using tarnwick::postgres::kInt8Oid;
using tarnwick::postgres::kTextOid;
using tarnwick::postgres::Oid;
using tarnwick::postgres::PgCommand;
using tarnwick::postgres::PgConnection;
using tarnwick::postgres::PgParam;
using tarnwick::postgres::PgPool;
using tarnwick::postgres::PgRows;

constexpr const char kTarget[] = "tarnwick_memory_postgres";

// Rows of a long batch made ready between two looks at the caller's cancel
// token: about a millisecond of work.
constexpr std::size_t kRowsPerCheck = 4096;

// The sessions' advisory-lock keys are of the two-key form, so that they
// cannot meet an application's single-key locks: a class of their own,
// keyed by the hash of the session id (the schema's: postgres/schema_lock.hpp).
constexpr const char kLockSession[] = "SELECT pg_advisory_xact_lock(1952543342, hashtext($1))";

// Made under the schema lock.
constexpr const char kSchema[] = R"(
CREATE TABLE IF NOT EXISTS tarnwick_messages (
    session_id   TEXT   NOT NULL,
    seq          BIGINT NOT NULL,
    message_json TEXT   NOT NULL,
    ts_ms        BIGINT NOT NULL,
    PRIMARY KEY (session_id, seq)
);
CREATE INDEX IF NOT EXISTS idx_tarnwick_messages_session
    ON tarnwick_messages (session_id, seq);
CREATE TABLE IF NOT EXISTS tarnwick_system_pins (
    session_id   TEXT PRIMARY KEY,
    message_json TEXT NOT NULL,
    ts_ms        BIGINT NOT NULL
);
)";

// Read committed whatever the server's default: the statement after the
// lock must see what the previous holder committed.
constexpr const char kBegin[] = "BEGIN ISOLATION LEVEL READ COMMITTED";
constexpr const char kCommit[] = "COMMIT";
// The next number is computed inside the insert, so a single append needs no answer from the
// server before it writes. MAX over no rows is NULL, which COALESCE turns into 0; with rows 0 to 4
// present the new row gets 5. This is free of duplicates among writers that hold the session's
// lock first; otherwise two could read the same MAX and one would hit the primary key.
constexpr const char kAppend[] =
    "INSERT INTO tarnwick_messages (session_id, seq, message_json, ts_ms) VALUES ($1, COALESCE((SELECT MAX(seq)+1 "
    "FROM tarnwick_messages WHERE session_id=$1), 0), $2, $3)";
// Gives the same number as the subquery in the append: an empty session yields -1 + 1 = 0, a
// highest seq of 4 yields 5. It stands alone because a batch needs the first number once and
// counts on from it.
constexpr const char kNextSeq[] = "SELECT COALESCE(MAX(seq), -1) + 1 FROM tarnwick_messages WHERE session_id = $1";
constexpr const char kInsert[] =
    "INSERT INTO tarnwick_messages (session_id, seq, message_json, ts_ms) VALUES ($1, $2, $3, $4)";
constexpr const char kSelectPin[] = "SELECT message_json FROM tarnwick_system_pins WHERE session_id = $1";
// The ORDER BY carries the conversation's order; without it Postgres may return the rows in
// whatever order it finds them.
constexpr const char kSelectMessages[] =
    "SELECT message_json FROM tarnwick_messages WHERE session_id = $1 ORDER BY seq";
constexpr const char kDeleteMessages[] = "DELETE FROM tarnwick_messages WHERE session_id = $1";
constexpr const char kDeletePin[] = "DELETE FROM tarnwick_system_pins WHERE session_id = $1";
// session_id is the table's primary key, so a second pin conflicts and overwrites the first in the
// same statement. EXCLUDED names the row that was proposed for insertion.
constexpr const char kUpsertPin[] =
    "INSERT INTO tarnwick_system_pins (session_id, message_json, ts_ms) VALUES ($1, $2, $3) ON CONFLICT (session_id) "
    "DO UPDATE SET message_json = EXCLUDED.message_json, ts_ms = EXCLUDED.ts_ms";
constexpr const char kCount[] = "SELECT COUNT(*) FROM tarnwick_messages WHERE session_id = $1";
constexpr const char kListSessions[] = "SELECT DISTINCT session_id FROM tarnwick_messages";

std::int64_t unix_time_ms() { return static_cast<std::int64_t>(core::wall_clock_ms()); }

// Being noreturn lets value-returning helpers end in a call to it. The text comes out as, for
// example, "pg_chat count decode: 0 rows where one was expected".
[[noreturn]] void fail(std::string_view step, std::string_view cause) {
  throw core::Error::other(fmt::format("{}: {}", step, cause));
}

// Accepts the other character types besides TEXT, so a table created beforehand with VARCHAR
// columns can still be read.
bool is_text_type(Oid type) {
  constexpr Oid kName = 19, kUnknown = 705, kBpchar = 1042, kVarchar = 1043;
  return type == kTextOid || type == kVarchar || type == kBpchar || type == kName || type == kUnknown;
}

// Column 0 of `row` as text; a table made with other column types, or a
// NULL, fails the step.
std::string_view text_at(const PgRows& rows, int row, std::string_view step) {
  if (!is_text_type(rows.column_type(0))) {
    fail(step, fmt::format("column 0 has type oid {}, which does not read as text", rows.column_type(0)));
  }
  // The result is a view, not a copy; callers parse it or copy it into a string while the rows
  // object is still alive.
  const std::optional<std::string_view> value = rows.value(row, 0);
  if (!value) fail(step, "column 0 is NULL");
  return *value;
}

// Reads the answer of a query that must give exactly one row, such as a count or the next sequence
// number. Any other row count, another column type, a NULL or a number outside 64 bits fails the
// step.
std::int64_t int64_at(const PgRows& rows, std::string_view step) {
  if (rows.row_count() != 1) fail(step, fmt::format("{} rows where one was expected", rows.row_count()));
  if (rows.column_type(0) != kInt8Oid) {
    fail(step, fmt::format("column 0 has type oid {}, which does not read as bigint", rows.column_type(0)));
  }
  const std::optional<std::string_view> value = rows.value(0, 0);
  std::int64_t number = 0;
  if (!value || std::from_chars(value->data(), value->data() + value->size(), number).ec != std::errc()) {
    fail(step, "column 0 is not a bigint");
  }
  return number;
}

// Turns a JSON error into the step-prefixed error used here, so one unreadable stored message
// makes the whole read fail instead of being skipped.
core::Message parse_message(std::string_view json, std::string_view step) {
  try {
    return core::Message::from_json(json);
  } catch (const core::JsonError& error) {
    fail(step, error.what());
  }
}

// One statement, prepared on its connection's first use of it.
PgRows run_one(tarnwick::postgres::PgConnection& connection, std::string_view step, const char* sql,
               std::span<const PgParam> params) {
  const PgCommand command[] = {{sql, params, step}};
  // One command gives one result, so the front of the list is the answer; it is moved out because
  // the list is a temporary.
  return std::move(connection.run_pipeline(command).front());
}

PgParam text_param(std::string text) { return {std::move(text), kTextOid}; }

// Postgres text cannot hold a NUL, and libpq would cut the parameter there:
// the call would read or write another session. The caller's value is
// refused, as every NUL is.
PgParam session_param(const std::string& session_id) {
  // The search covers the string's full length, so a NUL in the middle is found: "ab\0c" is
  // refused at index 2. An empty id passes.
  if (session_id.find('\0') != std::string::npos) {
    throw core::Error(core::ErrorKind::kRefusedValue,
                      "pg_chat session: the session id holds a NUL character, which Postgres text cannot store");
  }
  return text_param(session_id);
}
// The value travels as decimal text, and the type oid tells the server to read it as a bigint.
PgParam int64_param(std::int64_t value) { return {std::to_string(value), kInt8Oid}; }

}  // namespace

// Stores the id unchecked. An id with a NUL is refused by the first operation that builds a
// parameter from it, not here.
PostgresChatHistory::PostgresChatHistory(std::string session_id, std::shared_ptr<PgPool> pool)
    : session_id_(std::move(session_id)), pool_(std::move(pool)) {}

PostgresChatHistory PostgresChatHistory::connect(std::string dsn, std::string session_id,
                                                 std::optional<std::size_t> max_connections) {
  auto pool = std::make_shared<PgPool>(std::move(dsn), max_connections.value_or(PgPool::default_max_connections()),
                                       "pg_chat pool");
  // The schema is run before a value is handed out, so later operations can rely on the tables.
  // Its statements use IF NOT EXISTS, so connecting again leaves existing tables and rows as they
  // are.
  pool->run("pg_chat pool", [](PgConnection& connection) {
    tarnwick::postgres::run_locked_schema(connection, "pg_chat schema", tarnwick::postgres::SchemaLock::kChatHistory,
                                          kSchema);
  });
  TARNWICK_DEBUG(kTarget, "pg_chat schema ready");
  return PostgresChatHistory(std::move(session_id), std::move(pool));
}

// Shares the pool and runs no SQL; the tables were already created when that pool was connected.
PostgresChatHistory PostgresChatHistory::session(std::string session_id) const {
  return PostgresChatHistory(std::move(session_id), pool_);
}

// The order of the commands matters. The advisory lock belongs to the transaction, so BEGIN must
// precede it, and COMMIT releases it. If two callers append after seq 4, the first writes 5 while
// the second waits; the second then sees 5 and writes 6.
void PostgresChatHistory::append(const core::Message& message) const {
  const PgParam session = session_param(session_id_);
  const PgParam row[] = {session, text_param(message.to_json()), int64_param(unix_time_ms())};
  // One round trip: the transaction, the session's lock and the insert.
  const PgCommand commands[] = {
      {kBegin, {}, "pg_chat append"},
      {kLockSession, std::span(&session, 1), "pg_chat append"},
      {kAppend, row, "pg_chat append"},
      {kCommit, {}, "pg_chat append"},
  };
  pool_->run("pg_chat pool", [&](PgConnection& connection) { connection.run_pipeline(commands); });
}

void PostgresChatHistory::append_all(std::span<const core::Message> messages) const {
  if (messages.empty()) return;
  const PgParam session = session_param(session_id_);
  const PgParam ts_ms = int64_param(unix_time_ms());
  // Each row's number is known only under the session's lock; the rest is
  // made ready before, once for a run that must be repeated too.
  std::vector<std::array<PgParam, 4>> rows;
  // Reserving up front matters for cost, since each element holds four parameters with their own
  // strings.
  rows.reserve(messages.size());
  for (std::size_t index = 0; index < messages.size(); ++index) {
    // True at index 0, 4096, 8192 and so on, so 10000 messages give three checks.
    if (index % kRowsPerCheck == 0) runtime::cancellation_point();
    // The empty parameter holds the place of $2, the sequence number, and is filled in once the
    // lock is held.
    rows.push_back({session, PgParam{}, text_param(messages[index].to_json()), ts_ms});
  }
  std::vector<PgCommand> inserts;
  inserts.reserve(rows.size() + 1);
  // Each command refers to its row's array instead of owning the parameters. The numbers written
  // into the rows later are therefore seen by these commands, and the vector of rows must not grow
  // or go away after this point.
  for (const std::array<PgParam, 4>& row : rows) inserts.push_back({kInsert, row, "pg_chat append_all"});
  // COMMIT travels with the inserts as the last command, which is the extra slot reserved above.
  inserts.push_back({kCommit, {}, "pg_chat commit"});
  const PgCommand start[] = {
      {kBegin, {}, "pg_chat tx"},
      {kLockSession, std::span(&session, 1), "pg_chat tx"},
      {kNextSeq, std::span(&session, 1), "pg_chat seq"},
  };
  pool_->run("pg_chat pool", [&](PgConnection& connection) {
    // A failure from here on leaves the transaction to the lease, which
    // rolls it back before the connection is reused.
    const std::int64_t first_seq = int64_at(connection.run_pipeline(start)[2], "pg_chat seq decode");
    // The numbers are assigned in place from the value just read: a first number of 5 and three
    // messages give 5, 6 and 7. A repeated run overwrites them from a fresh reading, so no number
    // from an earlier attempt survives.
    for (std::size_t index = 0; index < rows.size(); ++index) {
      if (index % kRowsPerCheck == 0) runtime::cancellation_point();
      rows[index][1] = int64_param(first_seq + static_cast<std::int64_t>(index));
    }
    connection.run_pipeline(inserts);
  });
}

std::vector<core::Message> PostgresChatHistory::messages() const {
  const PgParam session = session_param(session_id_);
  const PgCommand queries[] = {
      {kSelectPin, std::span(&session, 1), "pg_chat pin"},
      {kSelectMessages, std::span(&session, 1), "pg_chat select"},
  };
  // Results come in the order of the commands, the pin first. The vector is kept until the end
  // because the decoded text is read out of it.
  const std::vector<PgRows> results =
      pool_->run("pg_chat pool", [&](PgConnection& connection) { return connection.run_pipeline(queries); });
  const PgRows& pin = results[0];
  const PgRows& rows = results[1];
  std::vector<core::Message> messages;
  messages.reserve(static_cast<std::size_t>(rows.row_count()) + 1);
  // No row means that the session has no pin, which is not an error. A pin present goes ahead of
  // the log.
  if (pin.row_count() > 0) messages.push_back(parse_message(text_at(pin, 0, "pg_chat pin decode"), "pg_chat pin parse"));
  for (int row = 0; row < rows.row_count(); ++row) {
    messages.push_back(parse_message(text_at(rows, row, "pg_chat msg decode"), "pg_chat msg parse"));
  }
  return messages;
}

void PostgresChatHistory::clear() const {
  const PgParam session = session_param(session_id_);
  // Under the session's lock, so that no append numbers its row after rows
  // this deletion is about to remove.
  const PgCommand commands[] = {
      {kBegin, {}, "pg_chat clear"},
      {kLockSession, std::span(&session, 1), "pg_chat clear"},
      {kDeleteMessages, std::span(&session, 1), "pg_chat clear"},
      {kCommit, {}, "pg_chat clear"},
  };
  pool_->run("pg_chat pool", [&](PgConnection& connection) { connection.run_pipeline(commands); });
}

// Both deletions share one transaction, so a session cannot be left with its pin but without its
// messages by a failure in between. The lock keeps appends to the session out until the commit.
void PostgresChatHistory::delete_session() const {
  const PgParam session = session_param(session_id_);
  const PgCommand commands[] = {
      {kBegin, {}, "pg_chat tx"},
      {kLockSession, std::span(&session, 1), "pg_chat tx"},
      {kDeleteMessages, std::span(&session, 1), "pg_chat delete msgs"},
      {kDeletePin, std::span(&session, 1), "pg_chat delete pin"},
      {kCommit, {}, "pg_chat commit"},
  };
  pool_->run("pg_chat pool", [&](PgConnection& connection) { connection.run_pipeline(commands); });
}

// An empty optional removes the pin, and removing one that does not exist matches no row and
// succeeds. Neither path takes the session's lock: each is a single statement on the pin table and
// computes no sequence number.
void PostgresChatHistory::set_system(const std::optional<core::Message>& message) const {
  if (!message) {
    const PgParam session = session_param(session_id_);
    pool_->run("pg_chat pool", [&](PgConnection& connection) {
      run_one(connection, "pg_chat clear pin", kDeletePin, std::span(&session, 1));
    });
    return;
  }
  const PgParam row[] = {session_param(session_id_), text_param(message->to_json()), int64_param(unix_time_ms())};
  pool_->run("pg_chat pool", [&](PgConnection& connection) { run_one(connection, "pg_chat set_system", kUpsertPin, row); });
}

std::uint64_t PostgresChatHistory::message_count() const {
  const PgParam session = session_param(session_id_);
  const std::int64_t count = pool_->run("pg_chat pool", [&](PgConnection& connection) {
    // The rows are a temporary that lives until the end of this expression, long enough for the
    // number to be decoded from them.
    return int64_at(run_one(connection, "pg_chat count", kCount, std::span(&session, 1)), "pg_chat count decode");
  });
  // A negative value would turn into a huge one in the unsigned cast, so it is held at 0.
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

std::vector<std::string> PostgresChatHistory::list_sessions() const {
  const PgRows rows = pool_->run("pg_chat pool", [](PgConnection& connection) {
    return run_one(connection, "pg_chat sessions", kListSessions, {});
  });
  std::vector<std::string> sessions;
  sessions.reserve(static_cast<std::size_t>(rows.row_count()));
  for (int row = 0; row < rows.row_count(); ++row) sessions.emplace_back(text_at(rows, row, "pg_chat sessions decode"));
  return sessions;
}

}  // namespace tarnwick::memory::postgres
