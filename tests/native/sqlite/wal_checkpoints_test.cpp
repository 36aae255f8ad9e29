#include "wal_checkpoints.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tarnwick/runtime/runtime.hpp"
#include "tarnwick/sqlite/database.hpp"
#include "tarnwick/sqlite/statement.hpp"

namespace tarnwick::sqlite {
namespace {

// Each row's blob spans a leaf and three overflow pages: four pages of log
// a commit.
constexpr std::string_view kSchema = "CREATE TABLE IF NOT EXISTS rows (body BLOB NOT NULL)";
constexpr std::string_view kInsert = "INSERT INTO rows (body) VALUES (zeroblob(10000))";
constexpr std::uintmax_t kPageSize = 4096;

// Keeps every worker of the shared runtime in a wait the pool cannot see,
// so that a queued task (a background checkpoint) starts only once released.
class HeldPool {
 public:
  HeldPool() {
    const std::size_t workers = runtime::shared_runtime().worker_count();
    for (std::size_t worker = 0; worker < workers; ++worker) {
      handles_.push_back(runtime::spawn([this] {
        std::unique_lock lock(mutex_);
        ++holding_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return is_released_; });
      }));
    }
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return holding_ == workers; });
  }
  ~HeldPool() {
    release();
    for (auto& handle : handles_) handle.get();
  }
  void release() {
    std::lock_guard lock(mutex_);
    is_released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t holding_ = 0;
  bool is_released_ = false;
  std::vector<runtime::JoinHandle<void>> handles_;
};

class WalCheckpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = std::filesystem::temp_directory_path() /
            ("sqlite_wal_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".db");
    remove_files();
  }
  void TearDown() override { remove_files(); }

  void remove_files() {
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path_.string() + suffix);
  }

  std::shared_ptr<Database> open(bool in_background) {
    return Database::open(
        {.path = path_.string(), .schema = kSchema, .set_pragmas = true, .checkpoints_in_background = in_background});
  }

  static void insert(const std::shared_ptr<Database>& database, int rows) {
    for (int row = 0; row < rows; ++row) {
      database->run_cancellable([](Connection& connection) { Statement(connection, kInsert).run(); });
    }
  }

  std::uintmax_t file_size(const char* suffix = "") const {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path_.string() + suffix, error);
    return error ? 0 : size;
  }
  // The most pages the log has held: its file is reused from the start, not
  // shrunk, once a checkpoint has copied it all.
  std::uintmax_t most_log_pages() const {
    const std::uintmax_t size = file_size("-wal");
    return size < 32 ? 0 : (size - 32) / (kPageSize + 24);
  }

  // Waits up to 30 s for `done`.
  template <class Condition>
  static bool eventually(Condition done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // The log's checkpoint sequence number (its header's fourth word, big
  // endian), raised each time a writer starts the log again from its
  // beginning after a checkpoint copied all of it.
  std::uint32_t log_sequence() const {
    std::ifstream log(path_.string() + "-wal", std::ios::binary);
    unsigned char header[16] = {};
    log.read(reinterpret_cast<char*>(header), sizeof header);
    return (std::uint32_t{header[12]} << 24) | (std::uint32_t{header[13]} << 16) | (std::uint32_t{header[14]} << 8) |
           std::uint32_t{header[15]};
  }

  // This process's descriptors open on the database or its log.
  int descriptors_on_file() const {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
      if (!error && target.string().starts_with(path_.string())) ++count;
    }
    return count;
  }

  int count_rows() const {
    sqlite3* reader = nullptr;
    sqlite3_open_v2(path_.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* statement = nullptr;
    int count = -1;
    if (sqlite3_prepare_v2(reader, "SELECT count(*) FROM rows", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      count = sqlite3_column_int(statement, 0);
    }
    sqlite3_finalize(statement);
    sqlite3_close(reader);
    return count;
  }

  std::filesystem::path path_;
};

TEST_F(WalCheckpointsTest, ACommitPastTheThresholdLeavesTheCheckpointToTheBackground) {
  struct Case {
    bool in_background;
    bool checkpoints_inline;
  };
  for (const Case& case_ : {Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(case_.in_background);
    remove_files();
    std::shared_ptr<Database> database = open(case_.in_background);
    insert(database, 1);
    const std::uintmax_t empty_file = file_size();
    {
      HeldPool held;
      insert(database, 400);  // some 1600 pages of log
      // Copying the log back into the file grows it: only SQLite's own
      // checkpoint did so on the committing thread.
      EXPECT_EQ(file_size() > empty_file, case_.checkpoints_inline);
      EXPECT_GE(most_log_pages(), static_cast<std::uintmax_t>(WalCheckpoints::kThreshold));
    }
    // Once a checkpoint has copied all of the log, the next commit starts
    // it again from its beginning: well before the log would reach the
    // limit past which commits checkpoint inline.
    const std::uint32_t sequence = log_sequence();
    int more = 0;
    while (log_sequence() == sequence && more < 400) {
      insert(database, 1);
      ++more;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    EXPECT_NE(log_sequence(), sequence);
    EXPECT_GT(file_size(), empty_file);
    EXPECT_EQ(count_rows(), 401 + more);
  }
}

TEST_F(WalCheckpointsTest, ALogFourTimesTheThresholdIsCheckpointedInline) {
  std::shared_ptr<Database> database = open(true);
  HeldPool held;
  insert(database, 1500);  // some 6000 pages of log, no background checkpoint running
  const std::uintmax_t most = most_log_pages();
  EXPECT_GE(most, static_cast<std::uintmax_t>(WalCheckpoints::kInlineLimit));
  EXPECT_LT(most, static_cast<std::uintmax_t>(WalCheckpoints::kInlineLimit + 16));
  EXPECT_EQ(count_rows(), 1500);
}

TEST_F(WalCheckpointsTest, ADatabaseClosedBeforeItsCheckpointRanLeavesNothingOpen) {
  std::shared_ptr<Database> database = open(true);
  const std::uintmax_t empty_file = file_size();
  insert(database, 400);
  // The first checkpoint opened the connection the next one uses.
  ASSERT_TRUE(eventually([&] { return file_size() > empty_file; }));
  {
    HeldPool held;
    insert(database, 400);
    database.reset();  // returns at once, the checkpoint queued behind the held pool
    EXPECT_TRUE(std::filesystem::exists(path_.string() + "-wal"));
  }
  // The checkpoint's connection, the file's last, closes after it: it
  // copies what is left of the log and removes it, as a last close does.
  EXPECT_TRUE(eventually([&] { return descriptors_on_file() == 0; }));
  EXPECT_FALSE(std::filesystem::exists(path_.string() + "-wal"));
  EXPECT_EQ(count_rows(), 800);
}

// The store closed before its first background checkpoint opened a
// connection: its own connection was the file's last and removed the log,
// and the checkpoint, run later, must not open the file again (it would
// make the log anew behind a closed store). Opens are seen through inotify;
// a checkpoint that starts later than the wait below goes unseen, so this
// can miss the fault on a very busy machine but never fails without it.
TEST_F(WalCheckpointsTest, ACheckpointQueuedWhenTheDatabaseClosesLeavesTheFileAlone) {
  std::shared_ptr<Database> database = open(true);
  HeldPool held;
  insert(database, 400);  // past the threshold: the first checkpoint is queued
  database.reset();
  ASSERT_FALSE(std::filesystem::exists(path_.string() + "-wal"));
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, path_.parent_path().c_str(), IN_OPEN | IN_CREATE), 0);
  held.release();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  alignas(inotify_event) char events[64 * 1024];
  const ssize_t length = ::read(watch, events, sizeof events);
  ::close(watch);
  const std::string name = path_.filename().string();
  for (ssize_t at = 0; at < length;) {
    const auto* event = reinterpret_cast<const inotify_event*>(events + at);
    if (event->len > 0) {
      EXPECT_FALSE(std::string(event->name).starts_with(name)) << event->name;
    }
    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
  }
  EXPECT_FALSE(std::filesystem::exists(path_.string() + "-wal"));
  EXPECT_EQ(count_rows(), 400);
}

}  // namespace
}  // namespace tarnwick::sqlite
