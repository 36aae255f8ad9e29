// The "read_file", "write_file" and "list_directory" tools.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <random>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "beneath.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/core/os_error.hpp"
#include "tarnwick/process/descriptor.hpp"
#include "tarnwick/runtime/runtime.hpp"
#include "tarnwick/text/utf8.hpp"
#include "tarnwick/tools/files/file_tools.hpp"

namespace tarnwick::tools::files {

namespace {

using core::Json;
using process::Descriptor;

Json path_property(std::string_view description) {
  return Json{{"type", "string"}, {"description", description}};
}

// The string member `name` of an object, or null.
const std::string* string_argument(const Json& arguments, const char* name) {
  // A member of another type counts as missing. The pointer leads into `arguments`, which must
  // stay alive and unchanged while it is used.
  if (!arguments.is_object()) return nullptr;
  const auto member = arguments.find(name);
  return member != arguments.end() && member->is_string() ? &member->get_ref<const std::string&>() : nullptr;
}

// "path escapes sandbox" for a path whose links lead out of the root,
// naming where they lead (as far as they can be followed).
core::Error link_escape(const std::string& resolved, const FsRoot& root) {
  // realpath allocates its answer with malloc, hence std::free. When it fails, the message falls
  // back to the unfollowed path.
  std::unique_ptr<char, decltype(&std::free)> reached(::realpath(resolved.c_str(), nullptr), &std::free);
  return core::Error::other(fmt::format("path escapes sandbox: {} not under {}",
                                        reached ? std::string_view(reached.get()) : std::string_view(resolved),
                                        root.path()));
}

// "{action} {path}: {reason}", or the escape error for -EXDEV.
core::Error file_error(std::string_view action, const std::string& resolved, const FsRoot& root, int error) {
  // `error` is a positive errno value, so callers negate what open_beneath returned.
  if (error == EXDEV) return link_escape(resolved, root);
  return core::Error::other(fmt::format("{} {}: {}", action, resolved, core::os_error_text(error)));
}

// File-system work blocks outside the runtime's waits: the pool is told, so
// that it keeps its other tasks running meanwhile.
template <class Work>
auto blocking(Work&& work) {
  // Lives until `work` has returned or thrown, so the whole call counts as blocking.
  runtime::BlockingRegion region;
  return work();
}

// `size` is what fstat reported and `content` what was then read; the two can differ if the file
// changes in between.
struct ReadResult {
  std::uint64_t size = 0;
  std::string content;
};

// Reads to the end of the file or just past `limit`. Stopping only once the content is longer than
// the limit lets the caller tell "exactly full" from "too large"; the excess is at most one
// buffer. `error` is set only on failure, so it must start at 0.
std::string read_all(int fd, std::uint64_t limit, int& error) {
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0) {
      // A signal interrupted the call before any data arrived, so it is simply repeated.
      if (errno == EINTR) continue;
      error = errno;
      return content;
    }
    if (count == 0) return content;
    content.append(buffer, static_cast<std::size_t>(count));
    if (content.size() > limit) return content;
  }
}

// A name for a temporary file beside the one it will replace, unlikely to
// meet another writer's.
std::string temporary_name(std::string_view name) {
  // One generator per thread, seeded once, needs no lock. For "a.txt" and the number 255 the name
  // is ".a.txt.00000000000000ff.tmp".
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return fmt::format(".{}.{:016x}.tmp", name, generator());
}

// On false, errno still holds the reason, so callers must read it before making another system
// call. Empty input succeeds without a write.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t count = ::write(fd, bytes.data(), bytes.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may take fewer bytes than offered; the rest goes out in the next round.
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
  return true;
}

std::string_view kind_of(unsigned char type) {
  switch (type) {
    case DT_DIR: return "dir";
    case DT_LNK: return "symlink";
    // Sockets, FIFOs and devices count as files too. DT_UNKNOWN also ends here, so the caller
    // settles that case itself.
    default: return "file";
  }
}

}  // namespace

// ---- files for other tools ----------------------------------------------

ConfinedFile read_confined_file(const FsRoot& root, std::string_view requested, std::uint64_t max_bytes) {
  const std::string resolved = resolve_sandbox_path(root.path(), requested);
  const std::string relative = relative_to_root(root.path(), resolved);
  runtime::BlockingRegion region;
  // Opened first, then examined, as read_file does: a FIFO or a device
  // (/dev/zero) is refused, never read.
  Descriptor file(open_beneath(root, relative, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  // A failed open leaves the negative error number in the descriptor, and negating it restores the
  // errno value.
  if (!file.is_open()) throw std::system_error(-file.get(), std::generic_category());
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) throw std::system_error(errno, std::generic_category());
  // Opening a directory read-only succeeds, so it has to be refused explicitly.
  if (S_ISDIR(status.st_mode)) throw std::system_error(EISDIR, std::generic_category());
  if (!S_ISREG(status.st_mode)) throw std::system_error(EINVAL, std::generic_category());
  int error = 0;
  std::string content = read_all(file.get(), max_bytes, error);
  if (error != 0) throw std::system_error(error, std::generic_category());
  // A file over the limit is no error here: the size returned is the larger of the reported size
  // and the bytes read. The braces evaluate left to right, so content.size() is taken before the
  // move.
  return ConfinedFile{std::max<std::uint64_t>(static_cast<std::uint64_t>(status.st_size), content.size()),
                      std::move(content)};
}

// Tries to create the file first and turns to replacement only if the name is taken. Unlike
// write_file, it does not create missing parent directories.
void write_confined_file(const FsRoot& root, std::string_view requested, std::string_view bytes, bool may_replace) {
  const std::string resolved = resolve_sandbox_path(root.path(), requested);
  const std::string relative = relative_to_root(root.path(), resolved);
  const std::size_t slash = relative.rfind('/');
  // "a/b/c.txt" splits into parent "a/b" and name "c.txt"; a path without a slash has the root
  // itself as parent.
  const std::string parent = slash == std::string::npos ? std::string(".") : relative.substr(0, slash);
  const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
  const auto fail = [](int error) { return std::system_error(error, std::generic_category()); };
  // The path is the root itself, which cannot be written as a file.
  if (name == ".") throw fail(EISDIR);
  runtime::BlockingRegion region;
  // The later steps name entries relative to this descriptor, so they stay in the same directory
  // even if its path is renamed meanwhile.
  Descriptor directory(open_beneath(root, parent, O_PATH | O_DIRECTORY));
  if (!directory.is_open()) throw fail(-directory.get());
  // O_EXCL makes the creation itself the test for an existing file, leaving no gap between
  // checking and creating.
  Descriptor file(::openat(directory.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (file.is_open()) {
    if (!write_all(file.get(), bytes)) throw fail(errno);
    return;
  }
  if (errno != EEXIST || !may_replace) throw fail(errno);
  struct stat existing {};
  // The entry itself is examined, not what a link points to, so a symbolic link is refused with
  // EINVAL instead of being replaced.
  if (::fstatat(directory.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0) throw fail(errno);
  if (!S_ISREG(existing.st_mode)) throw fail(S_ISDIR(existing.st_mode) ? EISDIR : EINVAL);
  const std::string temporary = temporary_name(name);
  Descriptor replacement(
      ::openat(directory.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!replacement.is_open()) throw fail(errno);
  ::fchmod(replacement.get(), existing.st_mode & 07777);
  // The rename runs only after every byte is written. Both names are in one directory, so the new
  // file takes the old one's place in a single step.
  if (!write_all(replacement.get(), bytes) ||
      ::renameat(directory.get(), temporary.c_str(), directory.get(), name.c_str()) != 0) {
    // Saved first, because unlinkat may overwrite errno.
    const int error = errno;
    ::unlinkat(directory.get(), temporary.c_str(), 0);
    throw fail(error);
  }
}

// ---- read_file ----------------------------------------------------------

core::ToolSchema ReadFileTool::schema() const {
  return core::ToolSchema{
      "read_file",
      "Read a UTF-8 text file from the sandbox. Path is relative to the sandbox root. Refuses files larger than "
      "max_bytes.",
      Json{{"type", "object"},
           {"properties", {{"path", path_property("Relative path under the sandbox root.")}}},
           {"required", Json::array({"path"})}}};
}

Json ReadFileTool::do_run(Json arguments) {
  const std::string* path = string_argument(arguments, "path");
  if (path == nullptr) throw core::Error::invalid_input("read_file: missing `path`");
  // The system calls below take C strings, which end at the first NUL byte, so a longer path would
  // be cut there unnoticed.
  refuse_nul_byte(*path, "read_file", "path");
  const std::string resolved = resolve_sandbox_path(root_.path(), *path);
  const std::string relative = relative_to_root(root_.path(), resolved);
  ReadResult result = blocking([&] {
    // Opened first, then examined: what is read is what was checked. A FIFO
    // opens at once without blocking and is refused below.
    Descriptor file(open_beneath(root_, relative, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (!file.is_open()) throw file_error("stat", resolved, root_, -file.get());
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) throw file_error("stat", resolved, root_, errno);
    if (S_ISDIR(status.st_mode)) throw file_error("read", resolved, root_, EISDIR);
    if (!S_ISREG(status.st_mode)) throw core::Error::other(fmt::format("read {}: not a regular file", resolved));
    const auto size = static_cast<std::uint64_t>(status.st_size);
    // Refuses by the reported size before any content is read; the check after read_all covers a
    // file that has grown since.
    if (size > max_bytes_) {
      throw core::Error::invalid_input(fmt::format("file too large: {} bytes > max_bytes={}", size, max_bytes_));
    }
    int error = 0;
    // A file that grows while it is read is still read only to the limit.
    std::string content = read_all(file.get(), max_bytes_, error);
    if (error != 0) throw file_error("read", resolved, root_, error);
    if (content.size() > max_bytes_) {
      throw core::Error::invalid_input(
          fmt::format("file too large: {} bytes > max_bytes={}", std::max<std::uint64_t>(size, content.size()), max_bytes_));
    }
    // The content goes into a JSON string, and nlohmann's dump throws by default on invalid UTF-8.
    if (!text::is_valid_utf8(content)) {
      throw core::Error::other(fmt::format("read {}: stream did not contain valid UTF-8", resolved));
    }
    return ReadResult{size, std::move(content)};
  });
  return Json{{"bytes", result.size}, {"content", std::move(result.content)}, {"path", *path}};
}

// ---- write_file ---------------------------------------------------------

core::ToolSchema WriteFileTool::schema() const {
  return core::ToolSchema{
      "write_file",
      "Write a UTF-8 text file inside the sandbox. By default refuses to overwrite an existing file; set "
      "overwrite=true to replace.",
      Json{{"type", "object"},
           {"properties",
            {{"path", path_property("Relative path under the sandbox root.")},
             {"content", {{"type", "string"}, {"description", "File contents (UTF-8)."}}},
             {"overwrite",
              {{"type", "boolean"},
               {"description", "Allow overwriting an existing file (default false)."},
               {"default", false}}}}},
           {"required", Json::array({"path", "content"})}}};
}

Json WriteFileTool::do_run(Json arguments) {
  const std::string* path = string_argument(arguments, "path");
  if (path == nullptr) throw core::Error::invalid_input("write_file: missing `path`");
  const std::string* content = string_argument(arguments, "content");
  if (content == nullptr) throw core::Error::invalid_input("write_file: missing `content`");
  refuse_nul_byte(*path, "write_file", "path");
  // `arguments` is known to be an object here, since string_argument found members in it. An
  // `overwrite` that is not a boolean counts as false.
  const auto overwrite_member = arguments.find("overwrite");
  const bool may_overwrite =
      overwrite_member != arguments.end() && overwrite_member->is_boolean() && overwrite_member->get<bool>();
  const std::string resolved = resolve_sandbox_path(root_.path(), *path);
  const std::string relative = relative_to_root(root_.path(), resolved);
  const auto refusal = [&resolved] {
    return core::Error::invalid_input(
        fmt::format("refusing to overwrite existing file: {} (pass overwrite=true)", resolved));
  };

  // Returns whether a file was replaced, which becomes `overwritten` in the answer. Exceptions
  // pass through to the caller.
  const bool existed = blocking([&] {
    struct stat existing {};
    bool exists = false;
    {
      // O_PATH needs no read permission on the file and does not block on a FIFO. The inner scope
      // closes this probe before anything is written.
      Descriptor found(open_beneath(root_, relative, O_PATH));
      if (found.get() == -EXDEV) throw link_escape(resolved, root_);
      // Any failure other than -EXDEV counts as "does not exist"; the real reason, if it persists,
      // comes up when the directory or file is opened below.
      exists = found.is_open() && ::fstat(found.get(), &existing) == 0;
    }
    if (exists && !may_overwrite) throw refusal();
    const std::size_t slash = relative.rfind('/');
    const std::string parent = slash == std::string::npos ? std::string(".") : relative.substr(0, slash);
    const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    // Reached for the root itself only with overwrite=true, as an existing target without it was
    // refused above.
    if (name == ".") throw file_error("write", resolved, root_, EISDIR);
    // Creates the missing parents, so writing "a/b/c.txt" into an empty root makes "a" and "a/b"
    // first.
    Descriptor directory(open_directories(root_, parent));
    if (!directory.is_open()) {
      if (directory.get() == -EXDEV) throw link_escape(resolved, root_);
      throw core::Error::other(fmt::format("mkdir: {}", core::os_error_text(-directory.get())));
    }
    if (!exists) {
      // Exclusive: of two writers of one new path, the later one is refused
      // rather than silently replacing the first one's file.
      Descriptor file(::openat(directory.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
      if (!file.is_open()) {
        // Another writer created the file after the probe. This is refused even with
        // overwrite=true, because the call set out to create a new file.
        if (errno == EEXIST) throw refusal();
        throw file_error("write", resolved, root_, errno);
      }
      if (!write_all(file.get(), *content)) throw file_error("write", resolved, root_, errno);
      return false;
    }
    // Replaced whole: readers see the old file or the new one, never a torn
    // one. The new file keeps the old one's permissions.
    const std::string temporary = temporary_name(name);
    Descriptor file(
        ::openat(directory.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file.is_open()) throw file_error("write", resolved, root_, errno);
    // `error` is passed by value, so errno is read before unlinkat can change it. The temporary
    // file is removed on each failure after its creation.
    const auto discard = [&](int error) {
      ::unlinkat(directory.get(), temporary.c_str(), 0);
      return file_error("write", resolved, root_, error);
    };
    // The mode given to openat is reduced by the umask, so the old bits are set explicitly: a file
    // that was 0600 stays 0600 instead of becoming, say, 0644.
    if (S_ISREG(existing.st_mode)) ::fchmod(file.get(), existing.st_mode & 07777);
    if (!write_all(file.get(), *content)) throw discard(errno);
    // If the target is a directory, the rename fails with EISDIR and the directory stays
    // untouched.
    if (::renameat(directory.get(), temporary.c_str(), directory.get(), name.c_str()) != 0) throw discard(errno);
    return true;
  });
  return Json{{"bytes_written", content->size()}, {"overwritten", existed}, {"path", *path}};
}

// ---- list_directory -----------------------------------------------------

core::ToolSchema ListDirectoryTool::schema() const {
  // `path` is left out of `required` and given a default, matching do_run, which falls back to
  // ".".
  Json path = path_property("Directory path relative to the sandbox root.");
  path["default"] = ".";
  return core::ToolSchema{
      "list_directory",
      "List the immediate contents of a directory inside the sandbox. Returns one entry per file/dir with name + "
      "kind. Pass '.' to list the sandbox root.",
      Json{{"type", "object"}, {"properties", {{"path", std::move(path)}}}}};
}

Json ListDirectoryTool::do_run(Json arguments) {
  const std::string* given = string_argument(arguments, "path");
  // A missing `path`, or one that is not a string, lists the root.
  const std::string path = given != nullptr ? *given : std::string(".");
  refuse_nul_byte(path, "list_directory", "path");
  const std::string resolved = resolve_sandbox_path(root_.path(), path);
  const std::string relative = relative_to_root(root_.path(), resolved);
  struct Entry {
    std::string name;
    std::string_view kind;
    // The heap and the final sort both use this order: by name, then by kind for equal names.
    bool operator<(const Entry& other) const { return std::tie(name, kind) < std::tie(other.name, other.kind); }
  };
  std::size_t omitted = 0;
  std::vector<Entry> entries = blocking([&] {
    // Opened for reading rather than with O_PATH, because the entries are read through this
    // descriptor.
    const int fd = open_beneath(root_, relative, O_RDONLY | O_DIRECTORY);
    if (fd < 0) throw file_error("read_dir", resolved, root_, -fd);
    const auto close_directory = [](DIR* open) { ::closedir(open); };
    // On success the stream owns `fd` and closedir closes it; on failure `fd` is still ours and is
    // closed below.
    std::unique_ptr<DIR, decltype(close_directory)> directory(::fdopendir(fd), close_directory);
    if (!directory) {
      const int error = errno;
      ::close(fd);
      throw file_error("read_dir", resolved, root_, error);
    }
    // The first kMaxEntries in name order, kept as a heap whose top is the
    // last of them: the listing a model reads is a prefix of the sorted
    // whole, whatever order the file system yields.
    std::vector<Entry> kept;
    for (;;) {
      // readdir returns null both at the end and on an error; only an errno cleared beforehand
      // tells them apart.
      errno = 0;
      const dirent* entry = ::readdir(directory.get());
      if (entry == nullptr) {
        if (errno != 0) throw file_error("read_dir", resolved, root_, errno);
        break;
      }
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      std::string_view kind = kind_of(entry->d_type);
      // Some file systems do not report the type, so the entry is examined, without following a
      // link. If that fails, for instance because it was just removed, it is still listed as
      // "unknown".
      if (entry->d_type == DT_UNKNOWN) {
        struct stat status {};
        if (::fstatat(::dirfd(directory.get()), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
          kind = "unknown";
        } else {
          kind = S_ISDIR(status.st_mode) ? "dir" : S_ISLNK(status.st_mode) ? "symlink" : "file";
        }
      }
      // The name is copied, since the next readdir may overwrite the entry, and converted so that
      // it fits in a JSON string.
      Entry found{text::to_utf8_lossy(name), kind};
      if (kept.size() < kMaxEntries) {
        kept.push_back(std::move(found));
        std::push_heap(kept.begin(), kept.end());
        continue;
      }
      // From here on each new entry pushes one out, either itself or the current last, so the
      // count is right in both cases. front() relies on kMaxEntries being above 0.
      ++omitted;
      if (!(found < kept.front())) continue;
      // With room for two and the names c, a, b: c and a are kept with c on top, b sorts before c
      // and takes its place, and the listing is a, b with one omitted.
      std::pop_heap(kept.begin(), kept.end());
      kept.back() = std::move(found);
      std::push_heap(kept.begin(), kept.end());
    }
    // Turns the heap into ascending order, by name first.
    std::sort_heap(kept.begin(), kept.end());
    return kept;
  });
  Json listed = Json::array();
  for (Entry& entry : entries) listed.push_back(Json{{"kind", entry.kind}, {"name", std::move(entry.name)}});
  Json result{{"entries", std::move(listed)}, {"path", path}};
  // The two extra members appear only when entries were left out, so a complete listing carries
  // neither.
  if (omitted > 0) {
    result["truncated"] = true;
    result["omitted"] = omitted;
  }
  return result;
}

}  // namespace tarnwick::tools::files
