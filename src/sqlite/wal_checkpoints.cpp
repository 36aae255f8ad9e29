#include "wal_checkpoints.hpp"

#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <utility>

#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/fork.hpp"
#include "tarnwick/runtime/runtime.hpp"
#include "tarnwick/sqlite/library.hpp"
#include "tarnwick/sqlite/statement.hpp"

namespace tarnwick::sqlite {
namespace {

// Raised in every child of fork(): a hook whose generation differs belongs
// to the parent, whose background connection and task the child must not
// touch.
std::atomic<std::uint64_t> fork_generation{0};

// Held shared by each background checkpoint while it is inside SQLite, and
// whole by fork(): a thread inside SQLite at the fork could leave the child
// one of SQLite's own locks (its allocator's) held for ever. A PASSIVE
// checkpoint waits for nothing, so a fork waits at most for the copy of
// one log. Never freed: used after fork and at exit.
std::shared_mutex* const fork_gate = new std::shared_mutex();

constexpr runtime::ForkStage kWalCheckpointsForkStage{25};  // above the runtime's; uses nothing else
[[maybe_unused]] const bool fork_handlers_registered = runtime::register_fork_handlers(
    kWalCheckpointsForkStage, {[] { fork_gate->lock(); }, [] { fork_gate->unlock(); },
                               [] {
                                 fork_generation.fetch_add(1, std::memory_order_relaxed);
                                 // The lock names its writer by the parent's thread id,
                                 // which the child's thread no longer has: made anew.
                                 new (fork_gate) std::shared_mutex();
                               }});

// The task's claim on the one running checkpoint. Let go inside the gate
// once the checkpoint ran, and otherwise with the task's body (a body that
// never runs), so that the mark never stays behind.
class RunningMark {
 public:
  RunningMark(std::shared_ptr<WalCheckpoints> owner, std::atomic<bool>& is_running) noexcept
      : owner_(std::move(owner)), is_running_(&is_running) {}
  RunningMark(RunningMark&& other) noexcept
      : owner_(std::move(other.owner_)), is_running_(std::exchange(other.is_running_, nullptr)) {}
  RunningMark& operator=(RunningMark&&) = delete;
  ~RunningMark() {
    if (is_running_ == nullptr) return;
    std::shared_lock gate(*fork_gate);
    release();
  }

  WalCheckpoints& owner() const noexcept { return *owner_; }
  // Clears the mark, then lets go of the owner, perhaps the last holder of
  // the connection, which then closes.
  void release() noexcept {
    std::exchange(is_running_, nullptr)->store(false, std::memory_order_release);
    owner_.reset();
  }

 private:
  std::shared_ptr<WalCheckpoints> owner_;
  std::atomic<bool>* is_running_;
};

}  // namespace

WalCheckpoints::WalCheckpoints(std::string file, std::string vfs)
    : file_(std::move(file)), vfs_(std::move(vfs)), fork_generation_(fork_generation.load(std::memory_order_relaxed)) {}

std::shared_ptr<WalCheckpoints> WalCheckpoints::install(sqlite3* connection) {
  const char* file = library().db_filename(connection, "main");
  if (file == nullptr || *file == '\0' || library().db_readonly(connection, "main") != 0) return nullptr;
  sqlite3_vfs* vfs = nullptr;
  if (library().file_control(connection, "main", SQLITE_FCNTL_VFS_POINTER, &vfs) != SQLITE_OK || vfs == nullptr) {
    return nullptr;
  }
  std::shared_ptr<WalCheckpoints> checkpoints(new WalCheckpoints(file, vfs->zName));
  library().wal_hook(connection, &WalCheckpoints::on_commit, checkpoints.get());
  return checkpoints;
}

void WalCheckpoints::uninstall_and_close(Connection& connection) noexcept {
  library().wal_hook(connection.handle(), nullptr, nullptr);
  // In a child the lock may have been held at the fork by a parent's thread
  // now gone; no checkpoint of the parent's runs here to be told, and the
  // parent's background connection is never closed here.
  if (is_in_forked_child()) return;
  std::lock_guard lock(connections_);
  is_uninstalled_ = true;
  connection.close();
}

WalCheckpoints::~WalCheckpoints() {
  // A child's copy of the parent's connection stays as it is: closing it
  // would act on the parent's file state.
  if (is_in_forked_child()) return;
  close_background();
}

void WalCheckpoints::close_background() noexcept {
  std::lock_guard lock(connections_);
  library().close_v2(std::exchange(background_, nullptr));
}

bool WalCheckpoints::is_in_forked_child() const noexcept {
  return fork_generation_ != fork_generation.load(std::memory_order_relaxed);
}

int WalCheckpoints::on_commit(void* self, sqlite3* connection, const char* database, int pages) noexcept {
  if (pages < kThreshold) return SQLITE_OK;
  auto& checkpoints = *static_cast<WalCheckpoints*>(self);
  const bool goes_inline = pages >= kInlineLimit || std::strcmp(database, "main") != 0 ||
                           checkpoints.is_in_forked_child() || !checkpoints.start_in_background();
  // As SQLite's own automatic checkpoint: PASSIVE, and its failure is not the commit's.
  if (goes_inline) library().wal_checkpoint_v2(connection, database, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  return SQLITE_OK;
}

bool WalCheckpoints::start_in_background() noexcept {
  if (is_running_.exchange(true, std::memory_order_acq_rel)) return true;  // one runs already
  try {
    RunningMark mark(shared_from_this(), is_running_);
    // A root token of its own: cancelling the committing caller does not
    // stop a checkpoint of the whole file.
    runtime::CancelScope detached{runtime::CancelToken()};
    runtime::spawn_blocking([mark = std::move(mark)]() mutable {
      std::shared_lock gate(*fork_gate);
      mark.owner().checkpoint_in_background();
      mark.release();
    });
    return true;
  } catch (...) {
    // The runtime could not be built; the mark went with the body.
    return false;
  }
}

void WalCheckpoints::checkpoint_in_background() noexcept {
  if (background_ == nullptr) {
    std::lock_guard lock(connections_);
    if (is_uninstalled_) return;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE;
    // A connection checkpoints only once it has read the file: before, it
    // has not opened the log, and its checkpoint does nothing.
    if (library().open_v2(file_.c_str(), &background_, flags, vfs_.c_str()) != SQLITE_OK ||
        library().exec(background_, "PRAGMA schema_version", nullptr, nullptr, nullptr) != SQLITE_OK) {
      library().close_v2(std::exchange(background_, nullptr));
      return;
    }
  }
  const int code = library().wal_checkpoint_v2(background_, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  // Busy: another checkpoint holds the file; this one is asked for again.
  // Any other failure opens the connection afresh next time.
  if (code != SQLITE_OK && code != SQLITE_BUSY) close_background();
}

}  // namespace tarnwick::sqlite
