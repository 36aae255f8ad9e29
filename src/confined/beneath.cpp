#include "tarnwick/confined/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::confined {

namespace {

// Cleared for good the first time the kernel says it has no openat2.
std::atomic<bool> g_has_openat2{true};
std::atomic<bool> g_is_walk_forced{false};

// A descriptor closed with the object.
class OwnedDescriptor {
 public:
  explicit OwnedDescriptor(int value) noexcept : value_(value) {}
  OwnedDescriptor(const OwnedDescriptor&) = delete;
  OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;
  ~OwnedDescriptor() {
    if (value_ >= 0) ::close(value_);
  }
  int get() const noexcept { return value_; }
  void reset(int value) noexcept {
    if (value_ >= 0) ::close(value_);
    value_ = value;
  }

 private:
  int value_;
};

int result_of(int fd) { return fd >= 0 ? fd : -errno; }

// The walk without openat2: one component at a time from the root, never
// following a link. Under kFollowBeneath a link on the way fails with
// EXDEV, as openat2 fails one it will not follow; under kRefuse with the
// open's own error, as openat2 with RESOLVE_NO_SYMLINKS does.
int open_by_walk(int root, std::string_view relative, int flags, LinkRule links) {
  const std::vector<std::string_view> components = components_of(relative);
  if (components.empty()) return result_of(::openat(root, ".", flags | O_CLOEXEC));
  const int refused = links == LinkRule::kFollowBeneath ? -EXDEV : -ELOOP;
  OwnedDescriptor current(-1);
  int directory = root;
  for (std::size_t component_idx = 0; component_idx < components.size(); ++component_idx) {
    const std::string name(components[component_idx]);
    if (name == "..") return -EXDEV;
    const bool is_last = component_idx + 1 == components.size();
    const int fd = is_last ? ::openat(directory, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC)
                           : ::openat(directory, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      struct stat status {};
      if (links == LinkRule::kFollowBeneath && (error == ELOOP || error == ENOTDIR) &&
          ::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode)) {
        return refused;
      }
      return -error;
    }
    if (is_last) {
      // O_PATH with O_NOFOLLOW opens a last link itself rather than failing.
      struct stat status {};
      if ((flags & O_PATH) != 0 && ::fstat(fd, &status) == 0 && S_ISLNK(status.st_mode)) {
        ::close(fd);
        return refused;
      }
      return fd;
    }
    current.reset(fd);
    directory = fd;
  }
  return -EINVAL;  // unreachable: the last component returned
}

}  // namespace

std::vector<std::string_view> components_of(std::string_view relative) {
  std::vector<std::string_view> components;
  while (!relative.empty()) {
    const std::size_t slash = relative.find('/');
    const std::string_view component = relative.substr(0, slash);
    if (!component.empty() && component != ".") components.push_back(component);
    relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
  }
  return components;
}

int open_beneath(int root, const std::string& relative, int flags, LinkRule links) {
  if (g_has_openat2.load(std::memory_order_relaxed) && !g_is_walk_forced.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (links == LinkRule::kRefuse ? RESOLVE_NO_SYMLINKS : 0);
    for (;;) {
      const long fd = ::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      // EAGAIN: a rename or mount raced the resolution; it is tried again.
      if (errno != EINTR && errno != EAGAIN) break;
    }
    // A seccomp filter may answer EPERM for a system call it does not know.
    if (errno != ENOSYS && errno != EPERM) return -errno;
    if (errno == ENOSYS) g_has_openat2.store(false, std::memory_order_relaxed);
  }
  return open_by_walk(root, relative, flags, links);
}

void TEST_walk_without_openat2(bool is_forced) noexcept { g_is_walk_forced.store(is_forced); }

}  // namespace tarnwick::confined
