/*
 * Backs the Python classes for the calculator and the SQLite query tool, which hold their native
 * tools without the LocalTool base. Each create starts from an empty object and fills native_ with
 * the shared native tool. name and the SQLite repr read through that pointer without a null check,
 * so an object has to come from create. The bodies stand here because the header only
 * forward-declares the native classes, and calling them or turning their pointers into a
 * core::Tool needs the full types.
 */
#include "tools/local_tools.hpp"

#include <chrono>
#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "tarnwick/tools/calculator/calculator_tool.hpp"
#include "tarnwick/tools/sqlite/sqlite_query_tool.hpp"
#include "tools/extract.hpp"
#include "tools/tools.hpp"

namespace tarnwick::py::tools {

namespace calculator = ::tarnwick::tools::calculator;
namespace sqlite = ::tarnwick::tools::sqlite;

CalculatorTool CalculatorTool::create() {
  CalculatorTool tool;
  tool.native_ = std::make_shared<calculator::CalculatorTool>();
  return tool;
}

std::string CalculatorTool::name() const { return native_->name(); }
std::string CalculatorTool::repr() const { return "CalculatorTool()"; }
std::shared_ptr<core::Tool> CalculatorTool::native() const { return native_; }

const ClassDef& CalculatorTool::definition() {
  using Bind = Bind<CalculatorTool>;
  static const ClassDef definition = Bind::class_def(
      kModule, "CalculatorTool",
      "Built-in math expression evaluator: no network access, no input or output. Pass it to `ReactAgent` in its "
      "`tools` list.",
      {
          Bind::pickles_as_made(),
          Bind::constructor<&CalculatorTool::create>("()",
              "()"),
          Bind::repr<&CalculatorTool::repr>(),
          Bind::yields<kToolRole, &tool_unless_held<CalculatorTool>>(),
          Bind::getter<&CalculatorTool::name>("name",
              "str",
              "The name agents call it by."),
      });
  return definition;
}

// allowed_tables loses duplicates and its order on the way into a set. timeout_s is capped while
// still unsigned, before it becomes a signed count of seconds: 30 stays 30, and 10000000000
// becomes 9223372036.
SqliteQueryTool SqliteQueryTool::create(std::string db_path, std::vector<std::string> allowed_tables, bool read_only,
                                        std::uint64_t max_rows, std::uint64_t max_output_bytes, bool allow_pragma,
                                        std::uint64_t timeout_s) {
  // The most whole seconds whose nanoseconds still fit a signed 64-bit integer, 9223372036; a
  // longer timeout would overflow when converted to nanoseconds.
  constexpr auto kLongestTimeout = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  SqliteQueryTool tool;
  // Designated initializers have to follow the order in which SqliteQueryOptions declares its
  // members.
  tool.native_ = sqlite::SqliteQueryTool::create(sqlite::SqliteQueryOptions{
      .db_path = std::move(db_path),
      .allowed_tables = std::set<std::string>(allowed_tables.begin(), allowed_tables.end()),
      .read_only = read_only,
      .max_rows = max_rows,
      .max_output_bytes = max_output_bytes,
      .allow_pragma = allow_pragma,
      .timeout = std::chrono::seconds(std::min<std::uint64_t>(timeout_s, kLongestTimeout)),
  });
  return tool;
}

std::string SqliteQueryTool::name() const { return native_->name(); }
std::string SqliteQueryTool::repr() const {
  // Counts the set, so allowed_tables=["a", "a", "b"] shows allowlist=2. fmt writes the bool in
  // lower case, as read_only=true.
  return fmt::format("SqliteQueryTool(allowlist={}, read_only={})", native_->options().allowed_tables.size(),
                     native_->options().read_only);
}
std::shared_ptr<core::Tool> SqliteQueryTool::native() const { return native_; }

// allowed_tables has no default, so the caller has to state the list. The default of
// max_output_bytes is 256 * 1024.
const ClassDef& SqliteQueryTool::definition() {
  using Bind = Bind<SqliteQueryTool>;
  static const ClassDef definition = Bind::class_def(
      kModule, "SqliteQueryTool",
      "Read-only SQLite query tool with table allowlist + row caps. Three guard\n"
      "rails: engine-level READONLY open, statement-keyword gate (SELECT/WITH\n"
      "only by default; PRAGMA opt-in), table allowlist. Blocks `WITH ... DELETE`\n"
      "CTE writes via dedicated regex.",
      {
          Bind::pickles_as_made(),
          Bind::constructor<&SqliteQueryTool::create>(
              "(db_path, allowed_tables, read_only=True, max_rows=1000, max_output_bytes=262144, "
              "allow_pragma=False, timeout_s=30)",
              "(db_path: str, allowed_tables: Sequence[str], read_only: bool, max_rows: int, max_output_bytes: "
              "int, allow_pragma: bool, timeout_s: int)"),
          Bind::repr<&SqliteQueryTool::repr>(),
          Bind::yields<kToolRole, &tool_unless_held<SqliteQueryTool>>(),
          Bind::getter<&SqliteQueryTool::name>("name",
              "str",
              "The name agents call it by."),
      });
  return definition;
}

}  // namespace tarnwick::py::tools
