// The "sqlite_query" tool: a model sends one SQL statement and optional
// values for its placeholders ({"sql": "...", "params": [...]}) and gets back
// {"columns": [...], "row_count": n, "rows": [{column: value}...],
// "truncated": bool} from one SQLite file the application named.
//
// The model's text is hostile, so the database is read-only by construction,
// not by a list of refused words alone: the file is opened read-only (unless
// the application asks otherwise) in defensive mode with untrusted schemas,
// an authorizer refuses every action it does not know to be a read (reads of
// tables off the allow-list, ATTACH, functions off a fixed list, and PRAGMAs
// except known ones when the application allows them), limits bound string
// and blob sizes, and a progress handler stops a statement at the call's
// deadline or when the call is cancelled. Before any of that a keyword gate
// admits only SELECT and WITH (and PRAGMA when allowed) and a text scan
// checks the tables named after FROM and JOIN against the allow-list.
// Results are capped in rows and in the bytes of the rows' JSON text.
//
// Each call opens its own connection on the runtime's blocking pool, so
// calls share nothing: any number may run at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <set>
#include <string>

#include "tarnwick/core/tool.hpp"

namespace tarnwick::tools::sqlite {

struct SqliteQueryOptions {
  std::string db_path;                 // must exist when the tool is built; never created
  std::set<std::string> allowed_tables;  // as given (case kept); compared ASCII case-insensitively
  bool read_only = true;               // open the file read-only
  std::size_t max_rows = 1000;         // rows one call returns at most
  std::size_t max_output_bytes = 262144;  // bytes of the compact JSON text of `rows`, at most
  bool allow_pragma = false;           // admit known PRAGMAs
  std::chrono::seconds timeout{30};    // a statement still running then is stopped
};

class SqliteQueryTool final : public core::Tool {
 public:
  // Throws Other "SqliteQueryTool: db_path {} does not exist" when the path's
  // metadata cannot be read; nothing else is checked (the file is not opened).
  static std::shared_ptr<SqliteQueryTool> create(SqliteQueryOptions options);

  // The description lists the allowed tables and says whether writes are on;
  // built anew on every call.
  core::ToolSchema schema() const override;

  const SqliteQueryOptions& options() const noexcept { return options_; }

  explicit SqliteQueryTool(SqliteQueryOptions options);

 private:
  core::Json do_run(core::Json arguments) override;

  const SqliteQueryOptions options_;
  const std::set<std::string> allowed_lower_;  // the allowed names, ASCII-lowered
};

}  // namespace tarnwick::tools::sqlite
