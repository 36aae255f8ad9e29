/*
 * Runs the query tool against a real SQLite file and checks what it logs, how a cancelled call
 * ends and which paths it refuses. The fixture builds the file before a test body runs and removes
 * it afterwards, and its factory opens a tool on that file with the limits the test asks for. The
 * cancellation test spawns its call as a task, because the statement has to be running while the
 * test body cancels it.
 */
#include "tarnwick/tools/sqlite/sqlite_query_tool.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/trace_recorder.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/runtime/runtime.hpp"
#include "tarnwick/runtime/sleep.hpp"

namespace tarnwick::tools::sqlite {
namespace {

// The recursion has no end condition and count(*) has to drain it first, so no row ever comes out
// and the statement runs until something interrupts it.
constexpr const char* kRunaway = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

// A database file of its own per test, with three rows in `numbers`.
class SqliteQueryToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = std::filesystem::temp_directory_path() /
            ("tools_sqlite_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".db");
    // A file left behind by a run that died before TearDown would make CREATE TABLE fail.
    std::filesystem::remove(path_);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE numbers (n INTEGER); INSERT INTO numbers VALUES (1), (2), (3);", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  void TearDown() override { std::filesystem::remove(path_); }

  // `c` is the recursive name that kRunaway reads from. The timeout of an hour keeps the deadline
  // from ending a statement before a cancel does.
  std::shared_ptr<SqliteQueryTool> tool(std::size_t max_rows = 1000, std::size_t max_output_bytes = 262144) const {
    return SqliteQueryTool::create(SqliteQueryOptions{.db_path = path_.string(),
                                                      .allowed_tables = {"numbers", "c"},
                                                      .max_rows = max_rows,
                                                      .max_output_bytes = max_output_bytes,
                                                      .timeout = std::chrono::hours(1)});
  }

  std::filesystem::path path_;
};

TEST_F(SqliteQueryToolTest, ReportsEachQueryWithItsCuts) {
  testing::TraceRecorder recorder;
  tool()->run({{"sql", "SELECT n FROM numbers"}});
  tool(2)->run({{"sql", "SELECT n FROM numbers"}});
  // The 10 byte cap leaves one of the three rows, and the cut is reported under bytes, not under
  // rows.
  tool(1000, 10)->run({{"sql", "SELECT n FROM numbers"}});
  EXPECT_EQ(recorder.lines_of("tarnwick_tools_utils::sqlite_query"),
            (std::vector<std::string>{
                "DEBUG tarnwick_tools_utils::sqlite_query sqlite query done rows=3 truncated_rows=false truncated_bytes=false",
                "DEBUG tarnwick_tools_utils::sqlite_query sqlite query done rows=2 truncated_rows=true truncated_bytes=false",
                "DEBUG tarnwick_tools_utils::sqlite_query sqlite query done rows=1 truncated_rows=false truncated_bytes=true",
            }));
}

TEST_F(SqliteQueryToolTest, CancellingTheCallStopsARunawayStatement) {
  auto query = tool();
  runtime::JoinHandle<core::Json> call = runtime::spawn([query] { return query->run({{"sql", kRunaway}}); });
  // Gives the spawned task time to get into the statement before the cancel.
  runtime::sleep_for(std::chrono::milliseconds(50));
  call.cancel();
  try {
    call.get();
    ADD_FAILURE() << "the runaway statement ended by itself";
  } catch (const core::Error& error) {
    EXPECT_EQ(std::string(error.what()), "cancelled");
  }
}

TEST_F(SqliteQueryToolTest, RefusesAPathThatCannotNameAFile) {
  // The explicit length 3 keeps the NUL inside the string; built from the literal alone it would
  // be just "a".
  for (const std::string& path : {std::string("/nonexistent/x.db"), std::string("a\0b", 3)}) {
    SqliteQueryOptions options;
    options.db_path = path;
    try {
      SqliteQueryTool::create(options);
      ADD_FAILURE() << path;
    } catch (const core::Error& error) {
      EXPECT_EQ(error.kind(), core::ErrorKind::kOther);
    }
  }
}

}  // namespace
}  // namespace tarnwick::tools::sqlite
