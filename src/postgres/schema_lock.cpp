#include "tarnwick/postgres/schema_lock.hpp"

#include "tarnwick/postgres/pg_connection.hpp"

namespace tarnwick::postgres {

namespace {

// By key: SchemaLock's values are these positions.
constexpr const char* kLockStatements[] = {
    "SELECT pg_advisory_xact_lock(1952543343, 0)",
    "SELECT pg_advisory_xact_lock(1952543343, 1)",
    "SELECT pg_advisory_xact_lock(1952543343, 2)",
};

}  // namespace

const char* schema_lock_statement(SchemaLock lock) { return kLockStatements[static_cast<int>(lock)]; }

void run_locked_schema(PgConnection& connection, std::string_view prefix, SchemaLock lock,
                       std::string_view statements) {
  // The store's statements go alone in their simple query, as written, inside
  // a transaction of their own whose end lets the lock go.
  try {
    connection.run_simple(prefix, "BEGIN");
    connection.run_simple(prefix, schema_lock_statement(lock));
    connection.run_simple(prefix, std::string(statements));
    connection.run_simple(prefix, "COMMIT");
  } catch (...) {
    // Nothing of it is kept, and the connection is left out of the block.
    connection.abandon_transaction();
    throw;
  }
}

}  // namespace tarnwick::postgres
