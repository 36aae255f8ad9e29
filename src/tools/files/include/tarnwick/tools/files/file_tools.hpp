// Real files for a model, below one directory the caller chose: the sandbox
// root, and the tools "read_file", "write_file" and "list_directory".
//
// Every path a model sends is first resolved lexically (resolve_sandbox_path:
// a leading "/" is re-rooted, "." and ".." worked out on the text, a result
// outside the root refused), then reached from a descriptor of the root that
// the kernel keeps the walk beneath (openat2 with RESOLVE_BENEATH; where the
// kernel lacks it, a walk that follows no symbolic link). So a link inside
// the root that leads out of it can be neither read, written nor listed
// through, even when it is made between a check and a use; a link that stays
// inside is followed (one the kernel's walk refuses, as an absolute link, by
// opening what it leads to, beneath the root again). Reads open first and then look at what they opened:
// only regular files are read (a FIFO never hangs the call), at most
// max_bytes of them. Writes never tear a file: a new file is created
// exclusively (a concurrent writer of the same new path is refused), a
// replaced one is written beside it and renamed over it.
//
// Thread safety: FsRoot is immutable and shares its descriptor between its
// copies; the tools hold no state, so runs may go on in any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tarnwick/core/tool.hpp"

namespace tarnwick::tools::files {

class FsRoot {
 public:
  // Canonicalises `path` (links followed, relative to our current directory)
  // and opens the directory. Throws core::Error Other "FsRoot: cannot
  // canonicalize {path}: {reason}" or "FsRoot: {canonical} is not a directory".
  static FsRoot open(std::string_view path);

  // The canonical absolute path: no ".", "..", empty component or link.
  const std::string& path() const noexcept { return path_; }
  // A descriptor of the root directory, open while any copy lives.
  int descriptor() const noexcept;

 private:
  struct Directory;
  FsRoot(std::string path, std::shared_ptr<const Directory> directory) noexcept;
  std::string path_;
  std::shared_ptr<const Directory> directory_;
};

// The absolute path under `root` (a canonical path) that `requested` names.
// Pure: reads no file. Throws core::Error Other "path escapes sandbox: {path}
// not under {root}".
std::string resolve_sandbox_path(std::string_view root, std::string_view requested);

// Refuses a path or file name that holds a NUL byte: the system would read
// it only up to the NUL, so "in.txt\0.png" would reach in.txt. Throws
// core::Error InvalidInput "{context}: `{argument}` holds a NUL byte".
void refuse_nul_byte(std::string_view value, std::string_view context, std::string_view argument);

// Files that other tools take from a model's arguments (an upload, an output
// path), reached by the same rules as the file tools. Both resolve
// `requested` with resolve_sandbox_path and block the calling thread.
//
// The regular file `requested` names: its size when opened, and at most
// `max_bytes + 1` bytes of its content, so that a caller sees a file past its
// cap without reading it all. Throws std::system_error with the error number
// (EXDEV for a path whose links lead out of the root, EINVAL for a file that
// is not regular), or the core::Error of resolve_sandbox_path.
struct ConfinedFile {
  std::uint64_t size = 0;
  std::string content;
};
ConfinedFile read_confined_file(const FsRoot& root, std::string_view requested, std::uint64_t max_bytes);

// Writes `bytes` to the file `requested` names, in a directory that exists
// (none is created): a new file exclusively, an existing one only when
// `may_replace`, written beside it and renamed over it. Throws like
// read_confined_file; EEXIST for an existing file that may not be replaced,
// EISDIR for a directory and EINVAL for anything else that is not a regular
// file (a link, a FIFO), whatever `may_replace` says.
void write_confined_file(const FsRoot& root, std::string_view requested, std::string_view bytes, bool may_replace);

class ReadFileTool final : public core::Tool {
 public:
  ReadFileTool(FsRoot root, std::uint64_t max_bytes) noexcept : root_(std::move(root)), max_bytes_(max_bytes) {}
  core::ToolSchema schema() const override;

 private:
  core::Json do_run(core::Json arguments) override;
  const FsRoot root_;
  const std::uint64_t max_bytes_;
};

class WriteFileTool final : public core::Tool {
 public:
  explicit WriteFileTool(FsRoot root) noexcept : root_(std::move(root)) {}
  core::ToolSchema schema() const override;

 private:
  core::Json do_run(core::Json arguments) override;
  const FsRoot root_;
};

class ListDirectoryTool final : public core::Tool {
 public:
  // At most this many entries are listed; a larger directory's listing
  // holds the first ones in name order, with "truncated": true and
  // "omitted": the number of entries left out.
  static constexpr std::size_t kMaxEntries = 10000;

  explicit ListDirectoryTool(FsRoot root) noexcept : root_(std::move(root)) {}
  core::ToolSchema schema() const override;

 private:
  core::Json do_run(core::Json arguments) override;
  const FsRoot root_;
};

}  // namespace tarnwick::tools::files
