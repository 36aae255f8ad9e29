/*
 * Implements the SQLite chat log as short units of work, each passed as a callback to the shared
 * Database, which supplies the connection. Message text and timestamps are prepared before the
 * callback where possible, so the connection is held for database work and little else. Operations
 * made of one statement rely on SQLite's own atomicity, while those with several open a
 * Transaction and must reach its commit for their writes to last. Reading a session back parses
 * the stored JSON within the callback, so a bad row ends the read with an error.
 */
#include "tarnwick/memory/sqlite/sqlite_chat_history.hpp"

#include <utility>

#include <fmt/format.h>

#include "tarnwick/core/error.hpp"
#include "tarnwick/core/json.hpp"
#include "tarnwick/sqlite/database.hpp"
#include "tarnwick/trace/trace.hpp"

namespace tarnwick::memory::sqlite {
namespace {

using tarnwick::sqlite::Connection;
using tarnwick::sqlite::Statement;
using tarnwick::sqlite::Transaction;

constexpr const char kTarget[] = "tarnwick_memory_sqlite";

// The primary key on (session_id, seq) refuses a duplicate number within a session, and the one on
// system_pins is what the pin's upsert conflicts on.
constexpr std::string_view kSchema = R"(
CREATE TABLE IF NOT EXISTS messages (
    session_id TEXT NOT NULL,
    seq INTEGER NOT NULL,
    message_json TEXT NOT NULL,
    ts_ms INTEGER NOT NULL,
    PRIMARY KEY (session_id, seq)
);
CREATE INDEX IF NOT EXISTS idx_messages_session ON messages(session_id);
CREATE TABLE IF NOT EXISTS system_pins (
    session_id TEXT PRIMARY KEY,
    message_json TEXT NOT NULL,
    ts_ms INTEGER NOT NULL
);
)";

// Reading the highest number and inserting happen in one statement, which SQLite runs atomically,
// so no explicit transaction is needed. An empty session starts at 0; a highest seq of 7 gives 8.
// ?1 appears twice but is bound once.
constexpr std::string_view kAppend =
    "INSERT INTO messages (session_id, seq, message_json, ts_ms) VALUES (?1, COALESCE((SELECT MAX(seq)+1 FROM "
    "messages WHERE session_id=?1), 0), ?2, ?3)";
// MAX over no rows is NULL, so an empty session gives -1 + 1 = 0.
constexpr std::string_view kNextSeq = "SELECT COALESCE(MAX(seq), -1) + 1 FROM messages WHERE session_id = ?1";
constexpr std::string_view kInsert =
    "INSERT INTO messages (session_id, seq, message_json, ts_ms) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kSelectPin = "SELECT message_json FROM system_pins WHERE session_id = ?1";
constexpr std::string_view kSelectMessages =
    "SELECT message_json FROM messages WHERE session_id = ?1 ORDER BY seq ASC";
constexpr std::string_view kDeleteMessages = "DELETE FROM messages WHERE session_id = ?1";
constexpr std::string_view kDeletePin = "DELETE FROM system_pins WHERE session_id = ?1";
// A session has at most one pin row, so storing a second pin replaces the text and the time of the
// first.
constexpr std::string_view kUpsertPin =
    "INSERT INTO system_pins (session_id, message_json, ts_ms) VALUES (?1, ?2, ?3) ON CONFLICT(session_id) DO "
    "UPDATE SET message_json=excluded.message_json, ts_ms=excluded.ts_ms";
constexpr std::string_view kCount = "SELECT COUNT(*) FROM messages WHERE session_id = ?1";
// UNION drops duplicates, so a session with both messages and a pin is listed once, and one that
// has just a pin is listed too.
constexpr std::string_view kListSessions =
    "SELECT session_id FROM messages UNION SELECT session_id FROM system_pins ORDER BY session_id ASC";

// Gives a JSON failure the step's name; exceptions of other types pass through unchanged.
core::Message parse_message(std::string_view json, std::string_view step) {
  try {
    return core::Message::from_json(json);
  } catch (const core::JsonError& error) {
    throw core::Error::other(fmt::format("{}: {}", step, error.what()));
  }
}

}  // namespace

SqliteChatHistory::SqliteChatHistory(std::string session_id, std::shared_ptr<tarnwick::sqlite::Database> database)
    : session_id_(std::move(session_id)), database_(std::move(database)) {}

// The schema is handed over with every opening and can run on an existing file because each
// statement uses IF NOT EXISTS.
SqliteChatHistory SqliteChatHistory::open(std::string path, std::string session_id) {
  std::shared_ptr<tarnwick::sqlite::Database> database = tarnwick::sqlite::Database::open(
      {.path = path,
       .schema = kSchema,
       .set_pragmas = true,
       .open_failure = "sqlite_chat open",
       .schema_failure = "sqlite_chat schema",
       .names_path = true});
  return SqliteChatHistory(std::move(session_id), std::move(database));
}

// SQLite gives each connection to ":memory:" a database of its own. Values made with session()
// share this connection and so see the same data, which is gone once the connection closes.
SqliteChatHistory SqliteChatHistory::in_memory(std::string session_id) {
  return open(":memory:", std::move(session_id));
}

SqliteChatHistory SqliteChatHistory::session(std::string session_id) const {
  return SqliteChatHistory(std::move(session_id), database_);
}

void SqliteChatHistory::append(const core::Message& message) const {
  // Serialising before the callback keeps this work outside the connection's lock, and a failure
  // here leaves the database untouched.
  const std::string json = message.to_json();
  const std::int64_t ts_ms = tarnwick::sqlite::unix_time_ms();
  database_->run_cancellable([&](Connection& connection) {
    Statement insert(connection, kAppend, "sqlite_chat append");
    insert.bind_text(1, session_id_);
    insert.bind_text(2, json);
    insert.bind_int64(3, ts_ms);
    insert.run();
  });
  // Reached after the insert has succeeded, since a failure leaves the method by exception.
  TARNWICK_DEBUG(kTarget, "sqlite_chat append", {"session", std::string_view(session_id_)});
}

void SqliteChatHistory::append_all(std::span<const core::Message> messages) const {
  if (messages.empty()) return;
  // The whole batch is serialised before the transaction opens, so the file's write lock is not
  // held during that work.
  std::vector<std::string> texts;
  texts.reserve(messages.size());
  for (const core::Message& message : messages) texts.push_back(message.to_json());
  const std::int64_t ts_ms = tarnwick::sqlite::unix_time_ms();
  database_->run_cancellable([&](Connection& connection) {
    // Immediate: a deferred transaction that reads first could not become a
    // writer once another connection wrote meanwhile, whatever the busy
    // timeout; this one waits for the write lock before it reads.
    Transaction transaction(connection, "BEGIN IMMEDIATE", "sqlite_chat tx");
    std::int64_t next_seq = 0;
    {
      Statement seq(connection, kNextSeq, "sqlite_chat seq");
      seq.bind_text(1, session_id_);
      // The result of step() needs no check: an aggregate without GROUP BY yields one row even
      // when the session is empty.
      seq.step();
      next_seq = seq.int64_column(0);
    }
    // Numbers count up locally from the one read above, so a start of 3 and two texts give 3 and
    // 4. That holds because the immediate transaction keeps other writers out until the commit.
    for (const std::string& text : texts) {
      Statement insert(connection, kInsert, "sqlite_chat append_all");
      insert.bind_text(1, session_id_);
      insert.bind_int64(2, next_seq);
      insert.bind_text(3, text);
      insert.bind_int64(4, ts_ms);
      insert.run();
      ++next_seq;
    }
    // A throw from any insert skips this line, so no part of the batch is committed.
    transaction.commit("sqlite_chat commit");
  });
}

std::vector<core::Message> SqliteChatHistory::messages() const {
  return database_->run_cancellable([&](Connection& connection) {
    // One read transaction: the pin and the rows come from one snapshot.
    Transaction snapshot(connection, "BEGIN DEFERRED", "sqlite_chat tx");
    std::vector<core::Message> result;
    {
      Statement pin(connection, kSelectPin, "sqlite_chat pin");
      pin.bind_text(1, session_id_);
      // A pin whose column holds no text (written by hand) counts as none.
      if (pin.step() && pin.is_text(0)) result.push_back(parse_message(pin.text_column(0), "system pin parse"));
    }
    Statement rows(connection, kSelectMessages, "sqlite_chat messages prep");
    // The step name is switched as the statement moves on: errors while preparing, while binding
    // and while fetching rows are each reported under their own name.
    rows.fail_as("sqlite_chat messages query");
    rows.bind_text(1, session_id_);
    rows.fail_as("sqlite_chat row");
    while (rows.step()) result.push_back(parse_message(rows.text_column(0), "message parse"));
    // Nothing was written, but the commit ends the read transaction, so the snapshot is not held
    // longer than the read.
    snapshot.commit("sqlite_chat commit");
    return result;
  });
}

// A single statement needs no explicit transaction. With the rows gone MAX is NULL again, so the
// next append starts at seq 0.
void SqliteChatHistory::clear() const {
  database_->run_cancellable([&](Connection& connection) {
    Statement remove(connection, kDeleteMessages, "sqlite_chat clear");
    remove.bind_text(1, session_id_);
    remove.run();
  });
}

void SqliteChatHistory::delete_session() const {
  database_->run_cancellable([&](Connection& connection) {
    // Two tables are changed, so the deletions share a transaction. Taking the write lock at the
    // start puts any wait for another writer ahead of the first deletion.
    Transaction transaction(connection, "BEGIN IMMEDIATE", "sqlite_chat tx");
    {
      Statement messages(connection, kDeleteMessages, "sqlite_chat delete msgs");
      messages.bind_text(1, session_id_);
      messages.run();
    }
    {
      Statement pin(connection, kDeletePin, "sqlite_chat delete pin");
      pin.bind_text(1, session_id_);
      pin.run();
    }
    transaction.commit("sqlite_chat commit");
  });
}

void SqliteChatHistory::set_system(const std::optional<core::Message>& message) const {
  // The empty string is a filler for the removal case, which returns before the text is bound.
  const std::string json = message ? message->to_json() : std::string();
  const std::int64_t ts_ms = tarnwick::sqlite::unix_time_ms();
  database_->run_cancellable([&](Connection& connection) {
    if (!message) {
      Statement remove(connection, kDeletePin, "sqlite_chat clear system");
      remove.bind_text(1, session_id_);
      remove.run();
      // Leaves the callback, not the method directly; it keeps the removal from falling through to
      // the upsert.
      return;
    }
    Statement upsert(connection, kUpsertPin, "sqlite_chat set_system");
    upsert.bind_text(1, session_id_);
    upsert.bind_text(2, json);
    upsert.bind_int64(3, ts_ms);
    upsert.run();
  });
}

std::uint64_t SqliteChatHistory::message_count() const {
  const std::int64_t count = database_->run_cancellable([&](Connection& connection) {
    Statement select(connection, kCount, "sqlite_chat count");
    select.bind_text(1, session_id_);
    // COUNT gives one row even for an unknown session, with the value 0.
    select.step();
    return select.int64_column(0);
  });
  // Guards the unsigned cast, where -1 would become the largest 64-bit number.
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

std::vector<std::string> SqliteChatHistory::list_sessions() const {
  return database_->run_cancellable([](Connection& connection) {
    Statement list(connection, kListSessions, "sqlite_chat list prep");
    list.fail_as("row");
    std::vector<std::string> sessions;
    while (list.step()) sessions.emplace_back(list.text_column(0));
    return sessions;
  });
}

}  // namespace tarnwick::memory::sqlite
