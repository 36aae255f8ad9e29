// The holds of runs on threads of a SQLite checkpoint store. A file store
// locks one byte per thread of the lock file beside the database, chosen by
// a hash of (namespace, thread id), through an open file description of the
// hold's own (Linux's OFD locks): two holds conflict whether they are in one
// process or two, and the kernel lets go of the byte when the hold closes
// its descriptor or its process dies. Taking a hold never waits.
//
// The lock file outlives every process (a byte lock needs the file, not
// its contents), so it may be taken for a stray file and removed or renamed
// while a run holds it: the next run then makes a new file and locks the
// same byte there. A lock alone is therefore no fence: the store's lease
// token is (sqlite_checkpointer.hpp), and a lock only tells whether the
// path still names the file it locked (RunLock::why_lost), the reason a
// refused run is given. The database file itself would be no safer a place: a
// descriptor of our own on it, once closed, would drop every POSIX lock
// SQLite holds on it in this process (such locks are the process's, not
// the descriptor's), letting another process checkpoint and delete the
// write-ahead log under our connections.
//
// A store without a file keeps the held keys in a set of its own.
//
// Thread safety: any thread may take and drop holds at once; a lock's
// why_lost may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "tarnwick/graph/checkpoint.hpp"

namespace tarnwick::graph::sqlite {

// One thread held, until this object goes.
class RunLock {
 public:
  virtual ~RunLock() = default;
  // Why the lock no longer holds its thread (its file removed or replaced,
  // so that another run may lock the thread in a new one); nullopt while
  // it does. One look at the file system.
  virtual std::optional<std::string> why_lost() const { return std::nullopt; }
};

class RunLocks {
 public:
  // `lock_path` empty: holds live in this object only.
  explicit RunLocks(std::string lock_path) : lock_path_(std::move(lock_path)) {}

  // The thread's lock, or GraphError "thread {} is running elsewhere" when
  // another holds it; another failure to lock is "sqlite run lock: {}".
  std::unique_ptr<RunLock> hold(std::string_view thread_namespace, std::string_view thread_id);

 private:
  class FileLock;
  class MemoryLock;
  // The byte `offset` of the file at `path` (made when missing), locked
  // through a description of its own.
  static std::unique_ptr<RunLock> lock_file(const std::string& path, std::uint64_t offset,
                                            std::string_view thread_id);

  const std::string lock_path_;
  std::shared_ptr<std::mutex> held_mutex_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::set<std::string>> held_ = std::make_shared<std::set<std::string>>();  // GUARDED_BY(*held_mutex_)
};

}  // namespace tarnwick::graph::sqlite
