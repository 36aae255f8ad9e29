#include "reaper_program.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "tarnwick/runtime/runtime.hpp"

extern "C" const unsigned char tarnwick_reaper_program[];
extern "C" const unsigned char tarnwick_reaper_program_end[];

namespace tarnwick::process {

namespace {

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

// Kernels that know MFD_EXEC want it said (and may refuse to run a memory
// file made without it); older ones refuse the flag.
int make_memory_file() noexcept {
  const int made = ::memfd_create("tarnwick-reaper", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
  if (made >= 0 || errno != EINVAL) return made;
  return ::memfd_create("tarnwick-reaper", MFD_CLOEXEC | MFD_ALLOW_SEALING);
}

int make_reaper_program_file() noexcept {
  Descriptor file(make_memory_file());
  if (!file.is_open()) return -1;
  const unsigned char* next = tarnwick_reaper_program;
  while (next < tarnwick_reaper_program_end) {
    const ssize_t written = ::write(file.get(), next, static_cast<std::size_t>(tarnwick_reaper_program_end - next));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return -1;
    next += written;
  }
  // Sealed: nothing in this process can change what later children run.
  ::fcntl(file.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  constexpr int kLowestFree = 10;
  return ::fcntl(file.get(), F_DUPFD_CLOEXEC, kLowestFree);
}

}  // namespace

int reaper_program_file() noexcept {
  static const int file = make_reaper_program_file();  // open for the life of the process
  return file;
}

int read_start_report(const Descriptor& read_end) noexcept {
  runtime::BlockingRegion blocking;
  int error = 0;
  std::size_t received = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&error);
  while (received < sizeof error) {
    const ssize_t count = ::read(read_end.get(), bytes + received, sizeof error - received);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    received += static_cast<std::size_t>(count);
  }
  return received == sizeof error ? error : 0;
}

}  // namespace tarnwick::process
