// The holds of runs on threads of a SQLite checkpoint store. A file store
// locks one byte per thread of the lock file beside the database, chosen by
// a hash of (namespace, thread id), through an open file description of the
// hold's own (Linux's OFD locks): two holds conflict whether they are in one
// process or two, and the kernel lets go of the byte when the hold closes
// its descriptor or its process dies. Taking a hold never waits.
//
// A store without a file keeps the held keys in a set of its own.
//
// Thread safety: any thread may take and drop holds at once.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "tarnwick/graph/checkpoint.hpp"

namespace tarnwick::graph::sqlite {

class RunLocks {
 public:
  // `lock_path` empty: holds live in this object only.
  explicit RunLocks(std::string lock_path) : lock_path_(std::move(lock_path)) {}

  // The thread's hold, or GraphError "thread {} is running elsewhere" when
  // another holds it; another failure to lock is "sqlite run lock: {}".
  std::unique_ptr<RunHold> hold(std::string_view thread_namespace, std::string_view thread_id);

 private:
  class FileHold;
  class MemoryHold;

  const std::string lock_path_;
  std::shared_ptr<std::mutex> held_mutex_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::set<std::string>> held_ = std::make_shared<std::set<std::string>>();  // GUARDED_BY(*held_mutex_)
};

}  // namespace tarnwick::graph::sqlite
