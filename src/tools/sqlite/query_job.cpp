#include "query_job.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "statement_gate.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/sqlite/database.hpp"
#include "tarnwick/sqlite/library.hpp"
#include "tarnwick/text/base64.hpp"
#include "tarnwick/text/utf8.hpp"
#include "tarnwick/trace/trace.hpp"

namespace tarnwick::tools::sqlite {

using tarnwick::sqlite::library;
namespace {

// The progress handler runs after this many virtual-machine steps: often
// enough to stop a runaway statement within milliseconds, rarely enough to
// cost nothing measurable.
constexpr int kProgressSteps = 1000;
constexpr int kMaxSqlBytes = 1'000'000;
// Strings and blobs may grow to this (or to max_output_bytes when larger):
// zeroblob(1e9) and runaway concatenations fail instead of taking memory.
constexpr std::size_t kMinValueBytes = 16u << 20;
constexpr std::size_t kMaxValueBytes = 1'000'000'000;

// The functions a read may call: SQLite's scalar, aggregate, window, date,
// math and JSON functions. Anything else (load_extension, fts3_tokenizer,
// functions an extension might add) is refused.
constexpr std::string_view kAllowedFunctions[] = {
    "abs", "acos", "acosh", "asin", "asinh", "atan", "atan2", "atanh", "avg", "ceil", "ceiling", "char",
    "coalesce", "concat", "concat_ws", "cos", "cosh", "count", "cume_dist", "date", "datetime", "degrees",
    "dense_rank", "exp", "first_value", "floor", "format", "glob", "group_concat", "hex", "ifnull", "iif",
    "instr", "json", "json_array", "json_array_length", "json_error_position", "json_extract",
    "json_group_array", "json_group_object", "json_insert", "json_object", "json_patch", "json_quote",
    "json_remove", "json_replace", "json_set", "json_type", "json_valid", "julianday", "lag", "last_value",
    "lead", "length", "like", "likelihood", "likely", "ln", "log", "log10", "log2", "lower", "ltrim", "max",
    "min", "mod", "nth_value", "ntile", "nullif", "octet_length", "percent_rank", "pi", "pow", "power",
    "printf", "quote", "radians", "random", "randomblob", "rank", "replace", "round", "row_number", "rtrim",
    "sign", "sin", "sinh", "sqrt", "strftime", "string_agg", "substr", "substring", "sum", "tan", "tanh",
    "time", "timediff", "total", "trim", "trunc", "typeof", "unhex", "unicode", "unixepoch", "unlikely", "upper",
    "zeroblob",
};

// PRAGMAs that report and, on a writable connection, set harmless values,
// and tell nothing of the tables off the allow-list nor of the file's path
// (database_list and table_list would).
constexpr std::string_view kAllowedPragmas[] = {
    "application_id", "collation_list", "compile_options", "data_version", "encoding",
    "foreign_keys", "freelist_count", "function_list", "integrity_check", "module_list",
    "page_count", "page_size", "pragma_list", "quick_check", "schema_version", "user_version",
};
// The allowed PRAGMAs whose argument is read, not set.
constexpr std::string_view kCheckPragmas[] = {"integrity_check", "quick_check"};
// The allowed PRAGMAs that may be given a value: each such write takes
// effect or fails (on a read-only database). Any other value is refused: the
// engine would ignore it (schema_version in defensive mode, page_size of a
// database that exists, a count that is only read) and report success.
constexpr std::string_view kSettablePragmas[] = {"application_id", "foreign_keys", "user_version"};
// PRAGMAs about one table, allowed for a table on the allow-list only.
constexpr std::string_view kTablePragmas[] = {
    "foreign_key_check", "foreign_key_list", "index_list", "table_info", "table_xinfo",
};
// PRAGMAs about one index, allowed for an index of a table on the allow-list.
constexpr std::string_view kIndexPragmas[] = {"index_info", "index_xinfo"};

template <std::size_t N>
bool listed(const std::string_view (&names)[N], std::string_view name) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

struct Guard {
  const QueryJob* job;
  bool deadline_passed = false;
  bool cancelled = false;
};

// What the authorizer judges by: the job, and the table of each index
// (read before the authorizer is set, when PRAGMAs are allowed).
struct Authority {
  const QueryJob* job;
  std::map<std::string, std::string> table_of_index;  // both ASCII-lowered
};

bool is_allowed_table(const QueryJob& job, const char* table) {
  if (table == nullptr) return false;
  const std::string lowered = ascii_lower(table);
  return lowered.starts_with("sqlite_") || job.allowed_lower.contains(lowered);
}

// A PRAGMA that may run: one that reports, one of the few that may be set,
// or one about a table (or an index of a table) on the allow-list.
bool is_allowed_pragma(const Authority& authority, const char* pragma, const char* argument) {
  if (!authority.job->allow_pragma || pragma == nullptr) return false;
  const std::string name = ascii_lower(pragma);
  if (listed(kAllowedPragmas, name)) {
    return argument == nullptr || listed(kCheckPragmas, name) || listed(kSettablePragmas, name);
  }
  if (listed(kTablePragmas, name)) return is_allowed_table(*authority.job, argument);
  if (!listed(kIndexPragmas, name) || argument == nullptr) return false;
  const auto table = authority.table_of_index.find(ascii_lower(argument));
  return table != authority.table_of_index.end() && is_allowed_table(*authority.job, table->second.c_str());
}

// Deny by default: only reads of allowed tables, the listed functions,
// recursive common table expressions and (when allowed) the listed PRAGMAs.
// A view's reads are checked like any other, so a view on the list does not
// open the tables behind it.
int authorize(void* context, int action, const char* first, const char* second, const char*, const char*) {
  const Authority& authority = *static_cast<const Authority*>(context);
  const QueryJob& job = *authority.job;
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_RECURSIVE:
      return SQLITE_OK;
    case SQLITE_READ:
      return is_allowed_table(job, first) ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_FUNCTION: {
      const std::string name = ascii_lower(second != nullptr ? second : "");
      return listed(kAllowedFunctions, name) ? SQLITE_OK : SQLITE_DENY;
    }
    case SQLITE_PRAGMA:
      return is_allowed_pragma(authority, first, second) ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
      return !job.read_only && is_allowed_table(job, first) ? SQLITE_OK : SQLITE_DENY;
    default:
      return SQLITE_DENY;  // ATTACH, DETACH, schema changes, transactions, ...
  }
}

int check_progress(void* context) {
  Guard& guard = *static_cast<Guard*>(context);
  if (runtime::current_cancel_token().is_cancelled()) {
    guard.cancelled = true;
    return 1;
  }
  if (std::chrono::steady_clock::now() >= guard.job->deadline) {
    guard.deadline_passed = true;
    return 1;
  }
  return 0;
}

struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const noexcept { library().finalize(statement); }
};
using Connection = std::unique_ptr<tarnwick::sqlite::Connection>;
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// The table of every index in the main schema, for the index PRAGMAs.
std::map<std::string, std::string> tables_of_indexes(sqlite3* db) {
  std::map<std::string, std::string> tables;
  sqlite3_stmt* raw = nullptr;
  if (library().prepare_v2(db, "SELECT name, tbl_name FROM sqlite_master WHERE type = 'index'", -1, &raw, nullptr) !=
      SQLITE_OK) {
    library().finalize(raw);
    return tables;
  }
  const Statement statement(raw);
  while (library().step(raw) == SQLITE_ROW) {
    const auto* index = reinterpret_cast<const char*>(library().column_text(raw, 0));
    const auto* table = reinterpret_cast<const char*>(library().column_text(raw, 1));
    if (index != nullptr && table != nullptr) tables.emplace(ascii_lower(index), ascii_lower(table));
  }
  return tables;
}

// REQUIRES: `authority` outlives the connection.
Connection open(const QueryJob& job, Authority& authority) {
  if (job.db_path.find('\0') != std::string::npos) {
    throw core::Error::other("sqlite open: the path contains a NUL character");
  }
  // Opened as it always was: without the URI flag. A busy file is waited
  // for as long as SQLite's 5 s busy timeout would, but a cancelled call
  // stops waiting at once.
  Connection connection = tarnwick::sqlite::open_connection(
      {.path = job.db_path,
       .access = job.read_only ? tarnwick::sqlite::Access::kReadOnly : tarnwick::sqlite::Access::kReadWrite,
       .reads_uri = false,
       .open_failure = "sqlite open"});
  sqlite3* db = connection->handle();
  library().db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  library().db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  library().db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  library().limit(db, SQLITE_LIMIT_ATTACHED, 0);
  library().limit(db, SQLITE_LIMIT_SQL_LENGTH, kMaxSqlBytes);
  const std::size_t value_bytes = std::clamp(job.max_output_bytes, kMinValueBytes, kMaxValueBytes);
  library().limit(db, SQLITE_LIMIT_LENGTH, static_cast<int>(value_bytes));
  if (job.allow_pragma) authority.table_of_index = tables_of_indexes(db);
  library().set_authorizer(db, authorize, &authority);
  return connection;
}

// The failure of a statement the progress handler stopped.
[[noreturn]] void throw_stopped(const Guard& guard, const QueryJob& job) {
  if (guard.cancelled) runtime::current_cancel_token().throw_if_cancelled();
  throw core::Error::other(fmt::format("sqlite query: stopped at its deadline of {}s", job.timeout.count()));
}

void bind(sqlite3* db, sqlite3_stmt* statement, const std::vector<core::Json>& params) {
  const int needed = library().bind_parameter_count(statement);
  if (params.size() != static_cast<std::size_t>(needed)) {
    throw core::Error::invalid_input(
        fmt::format("sqlite query: {} parameter values given, the statement takes {}", params.size(), needed));
  }
  for (int index = 1; index <= needed; ++index) {
    const core::Json& value = params[static_cast<std::size_t>(index - 1)];
    int code = SQLITE_OK;
    if (value.is_null()) {
      code = library().bind_null(statement, index);
    } else if (value.is_boolean()) {
      code = library().bind_int64(statement, index, value.get<bool>() ? 1 : 0);
    } else if (value.is_number_unsigned()) {
      const auto number = value.get<std::uint64_t>();
      code = number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? library().bind_int64(statement, index, static_cast<std::int64_t>(number))
                 : library().bind_double(statement, index, static_cast<double>(number));
    } else if (value.is_number_integer()) {
      code = library().bind_int64(statement, index, value.get<std::int64_t>());
    } else if (value.is_number_float()) {
      code = library().bind_double(statement, index, value.get<double>());
    } else {
      const std::string text = value.is_string() ? value.get<std::string>() : core::to_json_text(value);
      code = library().bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (code != SQLITE_OK) throw core::Error::invalid_input(fmt::format("sqlite query: {}", library().errmsg(db)));
  }
}

core::Json column_value(sqlite3_stmt* statement, int column, const std::string& name) {
  switch (library().column_type(statement, column)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(library().column_int64(statement, column));
    case SQLITE_FLOAT: {
      const double value = library().column_double(statement, column);
      return std::isfinite(value) ? core::Json(value) : core::Json(nullptr);
    }
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(library().column_text(statement, column));
      const std::string_view view(text != nullptr ? text : "", static_cast<std::size_t>(library().column_bytes(statement, column)));
      if (!text::is_valid_utf8(view)) {
        throw core::Error::other(fmt::format("sqlite row: column `{}` holds text that is not valid UTF-8", name));
      }
      return std::string(view);
    }
    case SQLITE_BLOB: {
      const auto* bytes = static_cast<const char*>(library().column_blob(statement, column));
      const int size = library().column_bytes(statement, column);
      return text::encode_base64(size > 0 ? std::string_view(bytes, static_cast<std::size_t>(size)) : std::string_view());
    }
    default:
      return nullptr;
  }
}

// A lower bound of a row's JSON size: its values' bytes as stored. A row
// whose stored bytes already pass the byte cap is never converted.
std::size_t stored_bytes(sqlite3_stmt* statement, int column_count) {
  std::size_t total = 0;
  for (int column = 0; column < column_count; ++column) {
    // Only texts and blobs: asking the size of a number converts it to text.
    const int type = library().column_type(statement, column);
    if (type == SQLITE_TEXT || type == SQLITE_BLOB) total += static_cast<std::size_t>(library().column_bytes(statement, column));
  }
  return total;
}

}  // namespace

core::Json run_query(const QueryJob& job) {
  Authority authority{&job, {}};
  Connection connection = open(job, authority);
  sqlite3* db = connection->handle();
  Guard guard{&job};
  library().progress_handler(db, kProgressSteps, check_progress, &guard);

  sqlite3_stmt* raw = nullptr;
  const int prepared = library().prepare_v2(db, job.sql.data(), static_cast<int>(std::min<std::size_t>(job.sql.size(), std::numeric_limits<int>::max())), &raw, nullptr);
  Statement statement(raw);
  if (guard.cancelled || guard.deadline_passed) throw_stopped(guard, job);
  // A busy wait given up for a cancelled call fails as "database is locked".
  if (prepared != SQLITE_OK) runtime::current_cancel_token().throw_if_cancelled();
  if (prepared != SQLITE_OK) throw core::Error::invalid_input(fmt::format("sqlite prepare: {}", library().errmsg(db)));
  if (!statement) {
    // Only white space and comments: nothing to run, no columns.
    return core::Json{{"columns", core::Json::array()}, {"row_count", 0}, {"rows", core::Json::array()}, {"truncated", false}};
  }

  const int column_count = library().column_count(raw);
  std::vector<std::string> names;
  core::Json columns = core::Json::array();
  for (int column = 0; column < column_count; ++column) {
    const char* name = library().column_name(raw, column);
    std::string text = name != nullptr ? name : "";
    if (!text::is_valid_utf8(text)) throw core::Error::other("sqlite row: a column name is not valid UTF-8");
    columns.push_back(text);
    names.push_back(std::move(text));
  }
  bind(db, raw, job.params);

  // The byte cap keeps the longest prefix of rows whose array text fits: the
  // text's length is summed as rows arrive ("[" + rows joined by "," + "]"),
  // and stepping stops at the first row that does not fit.
  core::Json rows = core::Json::array();
  std::size_t array_bytes = 2;
  bool truncated_rows = false;
  bool truncated_bytes = false;
  std::string row_text;
  for (;;) {
    const int code = library().step(raw);
    if (code == SQLITE_DONE) break;
    if (code != SQLITE_ROW) {
      if (guard.cancelled || guard.deadline_passed) throw_stopped(guard, job);
      runtime::current_cancel_token().throw_if_cancelled();
      throw core::Error::other(fmt::format("sqlite row: {}", library().errmsg(db)));
    }
    if (rows.size() >= job.max_rows) {
      truncated_rows = true;
      break;
    }
    const std::size_t separator = rows.empty() ? 0 : 1;
    if (array_bytes + separator + stored_bytes(raw, column_count) > job.max_output_bytes) {
      truncated_bytes = true;
      break;
    }
    core::Json row = core::Json::object();
    for (int column = 0; column < column_count; ++column) {
      const std::string& name = names[static_cast<std::size_t>(column)];
      row[name] = column_value(raw, column, name);  // a later column of the same name wins
    }
    row_text.clear();
    core::write_json(row_text, row);
    if (array_bytes + separator + row_text.size() > job.max_output_bytes) {
      truncated_bytes = true;
      break;
    }
    array_bytes += separator + row_text.size();
    rows.push_back(std::move(row));
  }
  // An empty array's "[]" counts too: a cap below 2 bytes keeps no row, and
  // an empty result stays untruncated.
  TARNWICK_DEBUG("tarnwick_tools_utils::sqlite_query", "sqlite query done", {"rows", rows.size()},
                 {"truncated_rows", truncated_rows}, {"truncated_bytes", truncated_bytes});
  const std::size_t row_count = rows.size();
  return core::Json{{"columns", std::move(columns)},
                    {"row_count", row_count},
                    {"rows", std::move(rows)},
                    {"truncated", truncated_rows || truncated_bytes}};
}

}  // namespace tarnwick::tools::sqlite
