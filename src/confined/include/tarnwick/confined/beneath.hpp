// Opening paths beneath a directory's descriptor, so that the kernel, not a
// check made earlier, keeps every step of the path inside that directory:
// the one confined open of the file tools' sandbox and the directory
// loader's walk. Each caller decides what to do with a link this open
// refuses (follow it by where it leads, or fail).
//
// Thread-safety: any thread; the probe for openat2 is shared by the process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::confined {

// What an open beneath a root does with symbolic links on the path.
enum class LinkRule {
  kRefuse,          // every link fails the open (ELOOP and the like)
  kFollowBeneath,   // relative links are followed while they stay beneath;
                    // any other link fails the open with EXDEV
};

// Opens `relative` beneath the directory open on `root` with open(2)
// `flags` (O_CLOEXEC is added). The kernel resolves it: openat2 with
// RESOLVE_BENEATH and RESOLVE_NO_MAGICLINKS (and RESOLVE_NO_SYMLINKS under
// kRefuse), or, where the kernel has no openat2 (or refuses it to us), a
// walk of one O_NOFOLLOW open per component, which follows no link at all
// and refuses "..": a link on the way fails as openat2 would fail it under
// the same rule. Returns the descriptor, or minus the error number.
int open_beneath(int root, const std::string& relative, int flags, LinkRule links);

// The components of a relative path in order, empty ones and "." left out.
std::vector<std::string_view> components_of(std::string_view relative);

// Tests only: every later open walks as on a kernel without openat2 (true),
// or uses openat2 again where the kernel has it (false). For the process.
void TEST_walk_without_openat2(bool is_forced) noexcept;

}  // namespace tarnwick::confined
