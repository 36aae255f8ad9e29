#include "beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <cerrno>
#include <vector>

#include "tarnwick/process/descriptor.hpp"

namespace tarnwick::tools::files {

namespace {

using process::Descriptor;

// Cleared for good the first time the kernel says it has no openat2.
std::atomic<bool> g_has_openat2{true};
std::atomic<bool> g_is_walk_forced{false};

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

int result_of(int fd) { return fd >= 0 ? fd : -errno; }

// The walk without openat2: one component at a time from the root, never
// following a link (a link anywhere on the path counts as leaving the root).
// The path is normalised, so no component is "." or "..".
int open_by_walk(int root_fd, std::string_view relative, int flags, mode_t mode) {
  const std::vector<std::string_view> components = components_of(relative);
  if (components.empty()) return result_of(::openat(root_fd, ".", flags | O_CLOEXEC, mode));
  Descriptor current;
  int directory = root_fd;
  for (std::size_t component_idx = 0; component_idx < components.size(); ++component_idx) {
    const std::string name(components[component_idx]);
    const bool is_last = component_idx + 1 == components.size();
    const int fd = is_last ? ::openat(directory, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode)
                           : ::openat(directory, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      struct stat status {};
      if ((error == ELOOP || error == ENOTDIR) && ::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(status.st_mode)) {
        return -EXDEV;
      }
      return -error;
    }
    if (is_last) {
      // O_PATH with O_NOFOLLOW opens a last link itself rather than failing.
      struct stat status {};
      if ((flags & O_PATH) != 0 && ::fstat(fd, &status) == 0 && S_ISLNK(status.st_mode)) {
        ::close(fd);
        return -EXDEV;
      }
      return fd;
    }
    current.reset(fd);
    directory = fd;
  }
  return -EINVAL;  // unreachable: the last component returned
}

// One open beneath the root's descriptor, by the kernel's walk.
int open_by_kernel(int root_fd, const std::string& relative, int flags) {
  if (g_has_openat2.load(std::memory_order_relaxed) && !g_is_walk_forced.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, root_fd, relative.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // A seccomp filter may answer EPERM for an unknown system call.
    if (errno != ENOSYS && errno != EPERM) return -errno;
    if (errno == ENOSYS) g_has_openat2.store(false, std::memory_order_relaxed);
  }
  return open_by_walk(root_fd, relative, flags, 0);
}

}  // namespace

bool is_under(std::string_view path, std::string_view root) noexcept {
  if (root == "/") return true;
  return path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/');
}

int open_beneath(const FsRoot& root, const std::string& relative, int flags) {
  const int fd = open_by_kernel(root.descriptor(), relative, flags);
  if (fd != -EXDEV) return fd;
  std::string named = root.path();
  if (named.back() != '/') named += '/';
  named += relative;
  std::unique_ptr<char, decltype(&std::free)> reached(::realpath(named.c_str(), nullptr), &std::free);
  if (!reached || !is_under(reached.get(), root.path())) return -EXDEV;
  const std::string canonical = relative_to_root(root.path(), reached.get());
  if (canonical == relative) return -EXDEV;  // no link on the way: nothing to follow by name
  return open_by_kernel(root.descriptor(), canonical, flags);
}

int open_directories(const FsRoot& root_dir, std::string_view relative) {
  const int root = open_beneath(root_dir, ".", O_PATH | O_DIRECTORY);
  if (root < 0) return root;
  Descriptor current(root);
  std::string prefix;
  for (const std::string_view component : components_of(relative)) {
    if (!prefix.empty()) prefix += '/';
    prefix += component;
    int fd = open_beneath(root_dir, prefix, O_PATH | O_DIRECTORY);
    if (fd == -ENOENT) {
      // Made inside the directory already reached, which is beneath the root.
      const std::string name(component);
      if (::mkdirat(current.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return -errno;
      fd = open_beneath(root_dir, prefix, O_PATH | O_DIRECTORY);
    }
    if (fd < 0) return fd;
    current.reset(fd);
  }
  return current.release();
}

std::string relative_to_root(std::string_view root, std::string_view resolved) {
  std::string_view rest = resolved.substr(root.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return rest.empty() ? std::string(".") : std::string(rest);
}

void TEST_force_link_refusing_walk(bool is_forced) noexcept { g_is_walk_forced.store(is_forced); }

}  // namespace tarnwick::tools::files
