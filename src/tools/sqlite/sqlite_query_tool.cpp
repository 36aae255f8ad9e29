/*
 * Vets a model's SQL text on the calling thread, then runs the statement on the blocking pool and
 * waits for its result. The options are fixed at construction; each call copies what it needs into
 * a job that the pool's closure owns, so the running statement never reaches back into the tool.
 * The allow-list is kept in two forms: as configured for the schema's text, and ASCII-lowered for
 * the gate and the job.
 */
#include "tarnwick/tools/sqlite/sqlite_query_tool.hpp"

#include <sys/stat.h>

#include <exception>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "query_job.hpp"
#include "statement_gate.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/runtime.hpp"

namespace tarnwick::tools::sqlite {
namespace {

// Names that differ only in ASCII case collapse into one entry: {"Users", "users"} gives
// {"users"}.
std::set<std::string> lowered(const std::set<std::string>& names) {
  std::set<std::string> result;
  for (const std::string& name : names) result.insert(ascii_lower(name));
  return result;
}

}  // namespace

// The lowered set is built from options_, not from the parameter, which has been moved from by
// then; options_ must therefore stay declared before allowed_lower_.
SqliteQueryTool::SqliteQueryTool(SqliteQueryOptions options)
    : options_(std::move(options)), allowed_lower_(lowered(options_.allowed_tables)) {}

// Only existence is tested here, so a path that is no database still passes and fails when a query
// opens it.
std::shared_ptr<SqliteQueryTool> SqliteQueryTool::create(SqliteQueryOptions options) {
  struct stat metadata {};
  // A path with a NUL cannot name a file: it has no metadata either.
  if (options.db_path.find('\0') != std::string::npos || ::stat(options.db_path.c_str(), &metadata) != 0) {
    throw core::Error::other(fmt::format("SqliteQueryTool: db_path {} does not exist", options.db_path));
  }
  return std::make_shared<SqliteQueryTool>(std::move(options));
}

core::ToolSchema SqliteQueryTool::schema() const {
  const std::string tables =
      options_.allowed_tables.empty() ? std::string("(none \u2014 all queries refused)") : join_names(options_.allowed_tables);
  core::Json parameters = {
      {"type", "object"},
      {"properties",
       {{"sql", {{"type", "string"}, {"description", "SQL SELECT statement. Use `?` placeholders for any literal values."}}},
        {"params",
         {{"type", "array"},
          {"description", "Values bound to `?` placeholders. Each element may be a string, number, bool, or null."},
          {"items", core::Json::object()}}}}},
      {"required", {"sql"}},
  };
  return core::ToolSchema{
      "sqlite_query",
      fmt::format("Run a parameterized SELECT against a SQLite database. Read-only{}. Allowed tables: {}. Use ? for "
                  "parameters and pass values in the params array.",
                  options_.read_only ? "" : " (writes enabled)", tables),
      std::move(parameters)};
}

core::Json SqliteQueryTool::do_run(core::Json arguments) {
  const core::Json* sql = nullptr;
  if (arguments.is_object()) {
    const auto member = arguments.find("sql");
    if (member != arguments.end() && member->is_string()) sql = &*member;
  }
  if (sql == nullptr) throw core::Error::invalid_input("sqlite_query: missing `sql`");

  QueryJob job;
  job.allowed_lower = allowed_lower_;
  job.sql = sql->get<std::string>();
  // The gate runs before anything is queued, so a refused statement takes no pool thread.
  check_statement(job.sql, options_.allow_pragma, job.allowed_lower);

  const auto params = arguments.find("params");
  if (params != arguments.end() && params->is_array()) {
    // The elements can be moved because this call owns its arguments. A `params` that is not an
    // array is ignored and nothing is bound.
    job.params.assign(std::make_move_iterator(params->begin()), std::make_move_iterator(params->end()));
  }
  job.db_path = options_.db_path;
  job.read_only = options_.read_only;
  job.allow_pragma = options_.allow_pragma;
  job.max_rows = options_.max_rows;
  job.max_output_bytes = options_.max_output_bytes;
  job.timeout = options_.timeout;
  // The clock starts before the job is queued, so any wait for a pool thread counts against the
  // timeout too.
  const auto now = std::chrono::steady_clock::now();
  job.deadline = options_.timeout >= std::chrono::steady_clock::time_point::max() - now
                     ? std::chrono::steady_clock::time_point::max()
                     : now + options_.timeout;

  // The job's token is a child of this call's: a cancelled or timed-out
  // caller stops the statement at its next progress check.
  runtime::JoinHandle<core::Json> handle = runtime::spawn_blocking([job = std::move(job)] { return run_query(job); });
  // Errors thrown by run_query keep their own text; only an exception of another kind gets the
  // "join: " prefix.
  try {
    return handle.get();
  } catch (const core::Error&) {
    throw;
  } catch (const runtime::Cancelled&) {
    handle.cancel();
    throw;
  } catch (const std::exception& error) {
    throw core::Error::other(fmt::format("join: {}", error.what()));
  }
}

}  // namespace tarnwick::tools::sqlite
