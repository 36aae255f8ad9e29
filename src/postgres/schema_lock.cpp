#include "tarnwick/postgres/schema_lock.hpp"

#include <fmt/format.h>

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
  // The simple query's statements run as one transaction, whose end lets
  // the lock go.
  connection.run_simple(prefix, fmt::format("{};\n{}", schema_lock_statement(lock), statements));
}

}  // namespace tarnwick::postgres
