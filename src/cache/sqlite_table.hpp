// One cache table in its own SQLite database: the response and embedding
// caches differ only in the table's name and in how a value becomes its
// blob, so the statements live here once.
//
// Thread safety: every member may be called from any thread (the database
// runs one statement at a time; see tarnwick/sqlite/database.hpp). Failures
// are core::Error Other with SQLite's text.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tarnwick/sqlite/database.hpp"

namespace tarnwick::cache {

// The schema statement of a cache table: key TEXT PRIMARY KEY, value BLOB
// NOT NULL, ts_ms INTEGER NOT NULL, laid out line by line.
std::string cache_table_schema(std::string_view table);

class SqliteTable {
 public:
  // Opens (creating when missing) the database at `path` with the pragmas
  // set, or a private in-memory one for ":memory:" without them when
  // `set_pragmas` is false, and creates the table when missing.
  SqliteTable(std::string_view path, std::string_view table, bool set_pragmas);

  // The decoded value stored under `key`, or nullopt. `decode` reads the
  // blob while the statement still holds it.
  template <class Decode>
  auto get(std::string_view key, Decode decode) const;
  // Stores `blob` under `key` with the write time, replacing what was there.
  void put(std::string_view key, std::string blob) const;
  void invalidate(std::string_view key) const;
  void clear() const;

 private:
  // Shared with statements that outlive their caller (sqlite::Database::run).
  struct Statements {
    std::string select;
    std::string insert;
    std::string remove;
    std::string remove_all;
  };

  std::shared_ptr<sqlite::Database> database_;
  std::shared_ptr<const Statements> statements_;
};

template <class Decode>
auto SqliteTable::get(std::string_view key, Decode decode) const {
  using Value = decltype(decode(std::string_view()));
  return sqlite::Database::run(database_, [statements = statements_, key = std::string(key), decode = std::move(decode)](
                                              sqlite::Connection& connection) -> std::optional<Value> {
    sqlite::Statement select(connection, statements->select);
    select.bind_text(1, key);
    if (!select.step()) return std::nullopt;
    return decode(select.blob_column(0));
  });
}

}  // namespace tarnwick::cache
