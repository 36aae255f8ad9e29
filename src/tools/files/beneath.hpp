// Opening paths beneath the sandbox root's descriptor, so that the kernel,
// not a check made earlier, keeps every step inside the root.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "tarnwick/tools/files/file_tools.hpp"

namespace tarnwick::tools::files {

// Opens `relative` (a normalised relative path, "." for the root itself)
// beneath the root's directory with open(2) `flags`. Returns the descriptor,
// or minus the error number: -EXDEV when the path, its links followed, would
// leave the root. The kernel's walk (openat2, else one that follows no link)
// refuses every link it cannot keep beneath the root, absolute ones
// included; such a path is then followed by name and, when it leads inside
// the root, what it leads to is opened again beneath the root, so a link
// swapped meanwhile is refused, never followed out.
int open_beneath(const FsRoot& root, const std::string& relative, int flags);

// Opens the directory `relative` beneath the root (O_PATH), creating it and
// its missing ancestors first. Returns the descriptor or minus the error
// number, as open_beneath.
int open_directories(const FsRoot& root, std::string_view relative);

// Whether `path` is `root` or lies below it, compared by whole components.
bool is_under(std::string_view path, std::string_view root) noexcept;

// The relative form of `resolved` (a path under `root`, as
// resolve_sandbox_path returns it): "." for the root itself.
std::string relative_to_root(std::string_view root, std::string_view resolved);

// The testing seam of the walk used where openat2 is missing.
void TEST_force_link_refusing_walk(bool is_forced) noexcept;

}  // namespace tarnwick::tools::files
