#pragma once

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tarnwick/core/error.hpp"

namespace tarnwick::stores::hnsw {

// hnswlib saves to and loads from a path alone. An anonymous file in memory,
// named through /proc, stands in for a buffer: the saved graph keeps
// hnswlib's own format and never touches a disk.
class MemoryFile {
 public:
  MemoryFile() : descriptor_(memfd_create("tarnwick-hnsw", MFD_CLOEXEC)) {
    if (descriptor_ < 0) failed("memfd_create");
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  ~MemoryFile() { ::close(descriptor_); }

  std::string path() const { return "/proc/self/fd/" + std::to_string(descriptor_); }

  // Writes `bytes` after those written before.
  void append(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t put =
          ::pwrite(descriptor_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(size_ + done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) failed("pwrite");
      done += static_cast<std::size_t>(put);
    }
    size_ += done;
  }

  std::string read_all() const {
    struct stat status {};
    if (::fstat(descriptor_, &status) != 0) failed("fstat");
    std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t got = ::pread(descriptor_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) failed("pread");
      done += static_cast<std::size_t>(got);
    }
    return bytes;
  }

 private:
  [[noreturn]] static void failed(const char* step) {
    throw core::Error::other(std::string("hnsw graph copy: ") + step + " failed: " + std::strerror(errno));
  }

  int descriptor_;
  std::size_t size_ = 0;
};

}  // namespace tarnwick::stores::hnsw
