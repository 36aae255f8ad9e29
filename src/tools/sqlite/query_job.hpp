// The part of a query that runs on the blocking pool: open, guard, prepare,
// bind, step and cap. Private to the component.
#pragma once

#include <chrono>
#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "tarnwick/core/json.hpp"

namespace tarnwick::tools::sqlite {

struct QueryJob {
  std::string db_path;
  std::set<std::string> allowed_lower;  // allowed table names, ASCII-lowered
  bool read_only = true;
  bool allow_pragma = false;
  std::string sql;
  std::vector<core::Json> params;
  std::size_t max_rows = 0;
  std::size_t max_output_bytes = 0;
  std::chrono::steady_clock::time_point deadline;
  std::chrono::seconds timeout{0};  // for the message when the deadline stops the statement
};

// The result object. Throws core::Error with the texts of the tool
// ("sqlite open: ...", "sqlite prepare: ...", "sqlite query: ...", "sqlite
// row: ..."); a cancelled call (the current token) stops the statement and
// throws runtime::Cancelled.
core::Json run_query(const QueryJob& job);

}  // namespace tarnwick::tools::sqlite
