#include "tarnwick/sqlite/database.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>

#include <fmt/format.h>

#include "tarnwick/core/wall_clock.hpp"
#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/sleep.hpp"
#include "tarnwick/sqlite/library.hpp"
#include "wal_checkpoints.hpp"

namespace tarnwick::sqlite {
namespace {

constexpr int kBusyTimeoutMs = 5000;

// SQLite's busy timeout, but given up at once for a cancelled caller: a
// statement run on the caller's thread must not hold back Ctrl-C for five
// seconds while another process writes.
int busy_wait(void* /*unused*/, int attempt) {
  static constexpr int kDelaysMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  constexpr int kSteps = static_cast<int>(std::size(kDelaysMs));
  if (runtime::current_cancel_token().is_cancelled()) return 0;
  int waited_ms = 0;
  for (int step = 0; step < std::min(attempt, kSteps); ++step) waited_ms += kDelaysMs[step];
  if (attempt > kSteps) waited_ms += (attempt - kSteps) * kDelaysMs[kSteps - 1];
  if (waited_ms >= kBusyTimeoutMs) return 0;
  const int delay_ms = std::min(kDelaysMs[std::min(attempt, kSteps - 1)], kBusyTimeoutMs - waited_ms);
  try {
    // A wait of the kit: a Python caller's Ctrl-C is seen during it.
    runtime::sleep_for(std::chrono::milliseconds(delay_ms));
  } catch (const runtime::Cancelled&) {
    return 0;  // nothing may unwind through SQLite
  }
  return 1;
}

std::string_view connection_text(sqlite3* connection, int code) {
  return connection != nullptr ? library().errmsg(connection) : library().errstr(code);
}

int open_flags(const OpenOptions& options) {
  int flags = SQLITE_OPEN_NOMUTEX;  // the owner's lock serialises every use
  if (options.reads_uri) flags |= SQLITE_OPEN_URI;
  switch (options.access) {
    case Access::kReadOnly: return flags | SQLITE_OPEN_READONLY;
    case Access::kReadWrite: return flags | SQLITE_OPEN_READWRITE;
    case Access::kReadWriteCreate: return flags | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  }
  return flags | SQLITE_OPEN_READONLY;
}

// The handle of a new connection, owned by the caller; closed again when
// the open fails.
sqlite3* open_handle(const OpenOptions& options) {
  const std::string path_text(options.path);
  sqlite3* connection = nullptr;
  const int code = library().open_v2(path_text.c_str(), &connection, open_flags(options), nullptr);
  if (code != SQLITE_OK) {
    const std::string text(connection_text(connection, code));
    library().close_v2(connection);
    throw failure(options.open_failure, options.names_path ? fmt::format("{}: {}", text, options.path) : text);
  }
  library().extended_result_codes(connection, 1);
  library().busy_handler(connection, busy_wait, nullptr);
  return connection;
}

}  // namespace

std::shared_ptr<Database> Database::open(const OpenOptions& options) {
  if (std::size_t nul = options.path.find('\0'); nul != std::string_view::npos) {
    throw failure(options.open_failure, fmt::format("nul byte found in provided data at position: {}", nul));
  }
  sqlite3* connection = open_handle(options);
  // From here the database owns the connection, so every failure closes it.
  std::shared_ptr<Database> database(new Database(connection));
  if (options.set_pragmas) {
    library().exec(connection, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    library().exec(connection, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
  }
  if (options.checkpoints_in_background) database->checkpoints_ = WalCheckpoints::install(connection);
  const std::string schema_text(options.schema);
  const int code = library().exec(connection, schema_text.c_str(), nullptr, nullptr, nullptr);
  if (code != SQLITE_OK) throw failure(options.schema_failure, connection_text(connection, code));
  return database;
}

Database::~Database() {
  // This connection and the background one close one at a time, so that
  // the second, when it is the file's last, checkpoints and removes the
  // log as it closes, as it does without them: now when no checkpoint runs
  // (this one, then the background one, as the last share goes), or after
  // the running one, by its task.
  if (checkpoints_ != nullptr) checkpoints_->uninstall_and_close(connection_);
  checkpoints_.reset();
}

void Database::refuse_the_keeping_thread(std::string_view step) const {
  if (rows_reader_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    throw failure(step, "the connection is in use by rows being read on this thread");
  }
}

std::unique_ptr<Connection> open_connection(const OpenOptions& options) {
  return std::make_unique<Connection>(open_handle(options));
}

std::int64_t unix_time_ms() { return static_cast<std::int64_t>(core::wall_clock_ms()); }

core::Error join_error(const std::exception_ptr& failure) {
  return core::Error::other(fmt::format("join: {}", core::describe_exception(failure)));
}

}  // namespace tarnwick::sqlite
