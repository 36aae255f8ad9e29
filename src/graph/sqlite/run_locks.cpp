#include "run_locks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "tarnwick/graph/error.hpp"
#include "tarnwick/graph/stored_checkpoint.hpp"

namespace tarnwick::graph::sqlite {
namespace {

// FNV-1a, 64 bits: the same key must give the same byte in every process
// and release, which std::hash does not promise.
std::uint64_t fnv1a(std::string_view bytes, std::uint64_t hash = 0xcbf29ce484222325ULL) {
  for (const char byte : bytes) {
    hash ^= static_cast<unsigned char>(byte);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

constexpr int kLockAttempts = 3;

[[noreturn]] void fail(std::string_view what, int error) {
  throw GraphError::checkpoint(fmt::format("sqlite run lock: {}: {}", what, std::strerror(error)));
}

}  // namespace

class RunLocks::FileLock final : public RunLock {
 public:
  FileLock(int descriptor, std::string path, const struct stat& locked)
      : descriptor_(descriptor), path_(std::move(path)), device_(locked.st_dev), inode_(locked.st_ino) {}
  // Closing the description lets go of its lock.
  ~FileLock() override { ::close(descriptor_); }

  std::optional<std::string> why_lost() const override {
    struct stat named {};
    if (::stat(path_.c_str(), &named) != 0) {
      const int error = errno;
      return fmt::format("its lock file {} is gone ({})", path_, std::strerror(error));
    }
    // Our descriptor keeps the locked file's inode from being reused, so a
    // file of the same identity is that file.
    if (named.st_dev != device_ || named.st_ino != inode_) {
      return fmt::format("its lock file {} was removed and another made in its place", path_);
    }
    return std::nullopt;
  }

 private:
  int descriptor_;
  std::string path_;
  dev_t device_;
  ino_t inode_;
};

class RunLocks::MemoryLock final : public RunLock {
 public:
  MemoryLock(std::shared_ptr<std::mutex> mutex, std::shared_ptr<std::set<std::string>> held, std::string key)
      : mutex_(std::move(mutex)), held_(std::move(held)), key_(std::move(key)) {}
  ~MemoryLock() override {
    std::lock_guard lock(*mutex_);
    held_->erase(key_);
  }

 private:
  std::shared_ptr<std::mutex> mutex_;
  std::shared_ptr<std::set<std::string>> held_;
  std::string key_;
};

// The byte `offset` of the file at `path`, locked through a description
// of its own.
std::unique_ptr<RunLock> RunLocks::lock_file(const std::string& path, std::uint64_t offset,
                                             std::string_view thread_id) {
  const int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (descriptor < 0) {
    const int error = errno;
    fail(fmt::format("open {}", path), error);
  }
  struct stat locked {};
  if (::fstat(descriptor, &locked) != 0) {
    const int error = errno;
    ::close(descriptor);
    fail("stat", error);
  }
  auto lock = std::make_unique<FileLock>(descriptor, path, locked);
  struct flock byte {};
  byte.l_type = F_WRLCK;
  byte.l_whence = SEEK_SET;
  byte.l_start = static_cast<off_t>(offset);
  byte.l_len = 1;
  if (::fcntl(descriptor, F_OFD_SETLK, &byte) != 0) {
    const int error = errno;
    if (error == EAGAIN || error == EACCES) throw thread_running_elsewhere(thread_id);
    fail("lock", error);
  }
  return lock;
}

std::unique_ptr<RunLock> RunLocks::hold(std::string_view thread_namespace, std::string_view thread_id) {
  std::string key = thread_key(thread_namespace, thread_id);
  if (lock_path_.empty()) {
    std::lock_guard lock(*held_mutex_);
    if (!held_->insert(key).second) throw thread_running_elsewhere(thread_id);
    return std::make_unique<MemoryLock>(held_mutex_, held_, std::move(key));
  }
  // A file removed between our open and our lock is locked for nothing:
  // the path's new file is taken again, a few times at most.
  for (int attempt = 1;; ++attempt) {
    // Below the largest offset, whatever the hash.
    std::unique_ptr<RunLock> lock = lock_file(lock_path_, fnv1a(key) >> 2, thread_id);
    if (attempt == kLockAttempts) return lock;
    if (!lock->why_lost()) return lock;
  }
}

}  // namespace tarnwick::graph::sqlite
