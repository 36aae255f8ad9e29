/*
 * Opens and creates paths beneath a root directory, returning a descriptor or a negative error
 * number. A walk refused with -EXDEV is resolved by name and, if it ends under the root, tried
 * again by the same walk, which has the last word. Directory creation repeats such opens for each
 * longer prefix of the path.
 */
#include "beneath.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <cerrno>
#include <vector>

#include "tarnwick/confined/beneath.hpp"
#include "tarnwick/process/descriptor.hpp"

namespace tarnwick::tools::files {

namespace {

using confined::components_of;
using process::Descriptor;

// One open beneath the root's descriptor, by the kernel's walk.
int open_by_kernel(int root_fd, const std::string& relative, int flags) {
  return confined::open_beneath(root_fd, relative, flags, confined::LinkRule::kFollowBeneath);
}

}  // namespace

bool is_under(std::string_view path, std::string_view root) noexcept {
  if (root == "/") return true;
  // The character after the root must be a slash: "/srv/box2" starts with "/srv/box" but is not
  // under it.
  return path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/');
}

int open_beneath(const FsRoot& root, const std::string& relative, int flags) {
  const int fd = open_by_kernel(root.descriptor(), relative, flags);
  if (fd != -EXDEV) return fd;
  std::string named = root.path();
  if (named.back() != '/') named += '/';
  named += relative;
  std::unique_ptr<char, decltype(&std::free)> reached(::realpath(named.c_str(), nullptr), &std::free);
  // realpath also fails for a missing target, which is then reported as -EXDEV too.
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
      // EEXIST is accepted because another process may have just made it; the reopening then
      // requires a directory.
      if (::mkdirat(current.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return -errno;
      fd = open_beneath(root_dir, prefix, O_PATH | O_DIRECTORY);
    }
    if (fd < 0) return fd;
    current.reset(fd);
  }
  return current.release();
}

std::string relative_to_root(std::string_view root, std::string_view resolved) {
  // `resolved` must start with `root`: "/srv/box/a" under "/srv/box" leaves "/a", then "a".
  std::string_view rest = resolved.substr(root.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return rest.empty() ? std::string(".") : std::string(rest);
}

void TEST_force_link_refusing_walk(bool is_forced) noexcept { confined::TEST_walk_without_openat2(is_forced); }

}  // namespace tarnwick::tools::files
