/*
 * Stores blobs by text key in one SQLite table. The constructor opens the database with the
 * table's schema and formats the statement texts once; each write then hands sqlite::Database::run
 * a body that binds its values and steps. The body owns its key and blob and shares the texts,
 * because it may still run after the caller has stopped waiting.
 */
#include "sqlite_table.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace tarnwick::cache {

std::string cache_table_schema(std::string_view table) {
  return fmt::format(
      "\n"
      "            CREATE TABLE IF NOT EXISTS {} (\n"
      "                key TEXT PRIMARY KEY,\n"
      "                value BLOB NOT NULL,\n"
      "                ts_ms INTEGER NOT NULL\n"
      "            );\n"
      "            ",
      table);
}

// The table name is spliced into the SQL, since a name cannot be a bound parameter; keys and
// values are bound.
SqliteTable::SqliteTable(std::string_view path, std::string_view table, bool set_pragmas)
    : database_(sqlite::Database::open(
          {.path = path, .schema = cache_table_schema(table), .set_pragmas = set_pragmas})),
      statements_(std::make_shared<const Statements>(Statements{
          fmt::format("SELECT value FROM {} WHERE key = ?1", table),
          fmt::format("INSERT OR REPLACE INTO {} (key, value, ts_ms) VALUES (?1, ?2, ?3)", table),
          fmt::format("DELETE FROM {} WHERE key = ?1", table),
          fmt::format("DELETE FROM {}", table),
      })) {}

void SqliteTable::put(std::string_view key, std::string blob) const {
  sqlite::Database::run(database_, [statements = statements_, key = std::string(key), blob = std::move(blob)](
                                       sqlite::Connection& connection) {
    // Taken inside the body, so waiting for the lock does not make the time stale.
    const std::int64_t ts_ms = sqlite::unix_time_ms();
    sqlite::Statement insert(connection, statements->insert);
    insert.bind_text(1, key);
    insert.bind_blob(2, blob);
    insert.bind_int64(3, ts_ms);
    insert.step();
  });
}

// A key that is not stored matches no row, and the step still succeeds.
void SqliteTable::invalidate(std::string_view key) const {
  sqlite::Database::run(database_, [statements = statements_, key = std::string(key)](sqlite::Connection& connection) {
    sqlite::Statement remove(connection, statements->remove);
    remove.bind_text(1, key);
    remove.step();
  });
}

void SqliteTable::clear() const {
  sqlite::Database::run(database_, [statements = statements_](sqlite::Connection& connection) {
    sqlite::Statement remove(connection, statements->remove_all);
    remove.step();
  });
}

}  // namespace tarnwick::cache
