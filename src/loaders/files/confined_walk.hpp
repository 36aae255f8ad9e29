// Walking a directory tree, and opening what the walk found, without ever
// leaving it: every open is made beneath the root's descriptor, with
// openat2(RESOLVE_BENEATH) where the kernel has it and a walk of O_NOFOLLOW
// opens otherwise, so neither a symbolic link (followed only when asked, and
// only while it stays beneath the root) nor ".." reaches a file outside.
// Only regular files are reported and opened: a FIFO or a device is passed
// over rather than blocking or never ending a read.
//
// This is general machinery, not tied to the loaders (the file tools need
// the same resolution); it keeps no state besides the root's descriptor.
// A ConfinedRoot is immutable after construction and may be used from many
// threads at once.
#pragma once

#include <string>
#include <vector>

#include "tarnwick/loaders/file_read.hpp"

namespace tarnwick::loaders::files {

class ConfinedRoot {
 public:
  // Opens `root` (following links: the caller named it) as a directory.
  // Throws FileError.
  explicit ConfinedRoot(const std::string& root);
  ConfinedRoot(const ConfinedRoot&) = delete;
  ConfinedRoot& operator=(const ConfinedRoot&) = delete;
  ~ConfinedRoot();

  // The relative paths of the regular files beneath the root, depth first:
  // a directory's files come where the directory stands among its
  // siblings, and each directory's entries in the order the file system
  // lists them (nothing is sorted). With `follow_links`, a link to a file
  // counts as a file under the link's own path and a link to a directory is
  // walked, as long as its target lies beneath the root; a directory already
  // entered (by device and inode, as find -L tells them) is not entered
  // again, so a cycle ends and a directory many links reach is walked once,
  // under the first path. Entries that cannot be read, links that leave the
  // root, broken links and cycles are passed over. Throws Cancelled when the
  // calling thread's token is cancelled during the walk.
  std::vector<std::string> regular_files(bool follow_links) const;

  // Opens a file beneath the root for reading; links only with
  // `follow_links`, and only beneath the root. Throws FileError.
  OpenFile open(const std::string& relative, bool follow_links) const;

 private:
  int descriptor_;
};

// Tests only: resolve as on a kernel without openat2 (true), or probe for
// it again (false). Affects every ConfinedRoot of the process.
void TEST_use_resolution_without_openat2(bool without);

}  // namespace tarnwick::loaders::files
