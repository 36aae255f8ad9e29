// The connection kept for rows (Database::run_cancellable_keeping_lock): a
// call on the keeping thread would wait for itself, so it fails at once;
// other threads wait for the lock as for any statement.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "tarnwick/sqlite/database.hpp"

namespace tarnwick::sqlite {
namespace {

const std::string kRefusal = "the connection is in use by rows being read on this thread";

std::shared_ptr<Database> numbers() {
  return Database::open({.path = ":memory:", .schema = "CREATE TABLE numbers (n INTEGER)"});
}

std::int64_t count(Connection& connection) {
  Statement rows(connection, "SELECT count(*) FROM numbers", "count");
  rows.step();
  return rows.int64_column(0);
}

void insert(Connection& connection) { Statement(connection, "INSERT INTO numbers VALUES (1)", "insert").run(); }

std::string failure_text(const std::function<void()>& call) {
  try {
    call();
  } catch (const core::Error& error) {
    return error.text();
  }
  return "no failure";
}

TEST(KeptLock, EveryCallOnTheKeepingThreadIsRefusedNamingItsStep) {
  auto database = numbers();
  auto kept = database->run_cancellable_keeping_lock(count);
  EXPECT_EQ(kept.second, 0);
  const struct {
    const char* name;
    std::function<void()> call;
    std::string text;
  } cases[] = {
      {"run_cancellable", [&] { database->run_cancellable(insert, "sqlite put"); },
       "sqlite put: " + kRefusal},
      {"run", [&] { Database::run(database, insert); }, kRefusal},
      {"run_cancellable_keeping_lock", [&] { database->run_cancellable_keeping_lock(count, "sqlite list"); },
       "sqlite list: " + kRefusal},
  };
  for (const auto& call : cases) EXPECT_EQ(failure_text(call.call), call.text) << call.name;
  { auto gone = std::move(kept); }
  // Nothing was written meanwhile, and the thread may use the connection again.
  database->run_cancellable(insert);
  EXPECT_EQ(database->run_cancellable(count), 1);
}

TEST(KeptLock, OtherThreadsWaitUntilTheLockGoes) {
  auto database = numbers();
  auto kept = database->run_cancellable_keeping_lock(count);
  std::atomic<bool> inserted = false;
  std::thread writer([&] {
    database->run_cancellable(insert);
    inserted = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(inserted);
  // Let go on another thread: the mark of the keeping thread goes with it.
  std::thread([gone = std::move(kept)] {}).join();
  writer.join();
  EXPECT_TRUE(inserted);
  EXPECT_EQ(database->run_cancellable(count), 1);
}

TEST(KeptLock, ABodyThatFailsKeepsNothing) {
  auto database = numbers();
  EXPECT_EQ(failure_text([&] {
              database->run_cancellable_keeping_lock(
                  [](Connection& connection) { return Statement(connection, "SELECT missing FROM numbers", "list").step(); });
            }),
            "list: no such column: missing");
  database->run_cancellable(insert);
  EXPECT_EQ(database->run_cancellable(count), 1);
}

}  // namespace
}  // namespace tarnwick::sqlite
