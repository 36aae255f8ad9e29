// Tables made on first use, by every store over Postgres (the chat history,
// the graph's checkpoints, the pgvector store). Workers that connect to a
// fresh database at once each find a table missing and create it together,
// and all but one fail in the catalogue (a unique violation). So each
// store's schema statements run in one transaction that first takes a
// transaction-level advisory lock of that store: the workers make the tables
// one after another, and the later ones find them made.
//
// The keys are of the two-key form, in a class of their own, so that they
// cannot meet an application's single-key locks. Advisory locks are the
// database's: stores in two schemas of one database share a key, and wait
// for each other only while making tables.
//
// Thread safety: as the connection's.
#pragma once

#include <string_view>

namespace tarnwick::postgres {

class PgConnection;

// Keys are held by servers that older releases talk to as well: append,
// never renumber.
enum class SchemaLock : int {
  kChatHistory = 0,
  kCheckpoints = 1,
  kPgVector = 2,
};

// "SELECT pg_advisory_xact_lock(1952543343, {key})": the first statement of
// a transaction that makes or checks a store's tables; it waits, as long as
// it takes, for another such transaction of the same store to end. The
// text lives as long as the program.
const char* schema_lock_statement(SchemaLock lock);

// Runs "BEGIN", the lock, `statements` (one or several, alone in one
// simple query, exactly as given) and "COMMIT", each a simple query of its
// own: one transaction. Fails as PgConnection::run_simple does, with
// nothing of it kept and the transaction block left.
void run_locked_schema(PgConnection& connection, std::string_view prefix, SchemaLock lock,
                       std::string_view statements);

}  // namespace tarnwick::postgres
