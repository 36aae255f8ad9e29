#include "run_locks.hpp"

#include <fcntl.h>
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

[[noreturn]] void fail(std::string_view what, int error) {
  throw GraphError::checkpoint(fmt::format("sqlite run lock: {}: {}", what, std::strerror(error)));
}

}  // namespace

class RunLocks::FileHold final : public RunHold {
 public:
  explicit FileHold(int descriptor) : descriptor_(descriptor) {}
  // Closing the description lets go of its lock.
  ~FileHold() override { ::close(descriptor_); }

 private:
  int descriptor_;
};

class RunLocks::MemoryHold final : public RunHold {
 public:
  MemoryHold(std::shared_ptr<std::mutex> mutex, std::shared_ptr<std::set<std::string>> held, std::string key)
      : mutex_(std::move(mutex)), held_(std::move(held)), key_(std::move(key)) {}
  ~MemoryHold() override {
    std::lock_guard lock(*mutex_);
    held_->erase(key_);
  }

 private:
  std::shared_ptr<std::mutex> mutex_;
  std::shared_ptr<std::set<std::string>> held_;
  std::string key_;
};

std::unique_ptr<RunHold> RunLocks::hold(std::string_view thread_namespace, std::string_view thread_id) {
  std::string key = thread_key(thread_namespace, thread_id);
  if (lock_path_.empty()) {
    std::lock_guard lock(*held_mutex_);
    if (!held_->insert(key).second) throw thread_running_elsewhere(thread_id);
    return std::make_unique<MemoryHold>(held_mutex_, held_, std::move(key));
  }
  const int descriptor = ::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (descriptor < 0) {
    const int error = errno;
    fail(fmt::format("open {}", lock_path_), error);
  }
  auto hold = std::make_unique<FileHold>(descriptor);
  struct flock byte {};
  byte.l_type = F_WRLCK;
  byte.l_whence = SEEK_SET;
  // Below the largest offset, whatever the hash.
  byte.l_start = static_cast<off_t>(fnv1a(key) >> 2);
  byte.l_len = 1;
  if (::fcntl(descriptor, F_OFD_SETLK, &byte) != 0) {
    const int error = errno;
    if (error == EAGAIN || error == EACCES) throw thread_running_elsewhere(thread_id);
    fail("lock", error);
  }
  return hold;
}

}  // namespace tarnwick::graph::sqlite
