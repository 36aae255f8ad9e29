/*
 * Runs open_connection against a real database file that a second, plain SQLite connection creates
 * and can lock. The fixture's own connection stays open through each test, so a test can hold a
 * lock on the file while the connection under test tries to read. Results are compared as raw
 * SQLite codes, which tell a refused write from a busy file.
 */
#include "tarnwick/sqlite/database.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/runtime.hpp"
#include "tarnwick/runtime/sleep.hpp"

namespace tarnwick::sqlite {
namespace {

// A database file of its own per test, with one table.
class OpenConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = std::filesystem::temp_directory_path() /
            ("sqlite_open_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".db");
    // A file left by a run that ended early would already hold the table, and CREATE TABLE would
    // fail.
    std::filesystem::remove(path_);
    ASSERT_EQ(sqlite3_open(path_.c_str(), &holder_), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder_, "CREATE TABLE numbers (n INTEGER); INSERT INTO numbers VALUES (1);", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
  }
  // Runs even when SetUp failed; closing also rolls back a transaction that a failed test left
  // open.
  void TearDown() override {
    sqlite3_close(holder_);
    std::filesystem::remove(path_);
  }

  // Returns the SQLite result code, not the number of rows: SQLITE_ROW once the count is read,
  // SQLITE_BUSY if the file stays locked. Finalizing a null statement does nothing, so a failed
  // prepare needs no branch.
  int count_rows(Connection& connection) {
    sqlite3_stmt* statement = nullptr;
    int code = sqlite3_prepare_v2(connection.handle(), "SELECT count(*) FROM numbers", -1, &statement, nullptr);
    if (code == SQLITE_OK) code = sqlite3_step(statement);
    sqlite3_finalize(statement);
    return code;
  }

  std::filesystem::path path_;
  sqlite3* holder_ = nullptr;  // the test's own connection, which may lock the file
};

TEST_F(OpenConnectionTest, OpensWithTheAccessAsked) {
  std::unique_ptr<Connection> reader = open_connection({.path = path_.string(), .access = Access::kReadOnly});
  EXPECT_EQ(count_rows(*reader), SQLITE_ROW);
  EXPECT_EQ(sqlite3_exec(reader->handle(), "INSERT INTO numbers VALUES (2)", nullptr, nullptr, nullptr),
            SQLITE_READONLY);
  // Read-write does not create a missing file; the failure carries its step.
  try {
    open_connection({.path = (path_.parent_path() / "missing" / "x.db").string(), .access = Access::kReadWrite,
                     .open_failure = "sqlite open"});
    ADD_FAILURE() << "opened a missing file";
  } catch (const core::Error& error) {
    EXPECT_EQ(std::string(error.what()), "other: sqlite open: unable to open database file");
  }
}

TEST_F(OpenConnectionTest, ACancelledCallerStopsWaitingForABusyFile) {
  // An exclusive transaction keeps readers out too, so the count below has to wait.
  ASSERT_EQ(sqlite3_exec(holder_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::unique_ptr<Connection> reader = open_connection({.path = path_.string(), .access = Access::kReadOnly});
  runtime::CancelToken token;
  runtime::JoinHandle<int> waiter = runtime::spawn_blocking([&] {
    runtime::CancelScope scope(token);
    return count_rows(*reader);
  });
  // Gives the waiter time to be inside the busy wait before the cancel arrives.
  runtime::sleep_for(std::chrono::milliseconds(100));
  const auto cancelled_at = std::chrono::steady_clock::now();
  token.cancel();
  // SQLite's busy timeout would hold it for five seconds.
  EXPECT_EQ(waiter.get(), SQLITE_BUSY);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::seconds(1));
  // Released only after the waiter has returned: any sooner, the count could succeed with
  // SQLITE_ROW.
  sqlite3_exec(holder_, "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace
}  // namespace tarnwick::sqlite
