// The sandbox root and the lexical resolution of requested paths.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "beneath.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/core/os_error.hpp"
#include "tarnwick/process/descriptor.hpp"
#include "tarnwick/tools/files/file_tools.hpp"

namespace tarnwick::tools::files {

// Ties a sandbox root's canonical path to one open descriptor and turns requested paths into
// absolute ones under that path. open() builds both halves or throws, so an FsRoot it returns has
// a descriptor that its copies share. resolve_sandbox_path() works on text alone and takes just
// the root's path, so it says nothing about links or whether the file exists.
struct FsRoot::Directory {
  process::Descriptor descriptor;
};

namespace {

std::string escape_message(std::string_view path, std::string_view root) {
  return fmt::format("path escapes sandbox: {} not under {}", path, root);
}

}  // namespace

FsRoot::FsRoot(std::string path, std::shared_ptr<const Directory> directory) noexcept
    : path_(std::move(path)), directory_(std::move(directory)) {}

int FsRoot::descriptor() const noexcept { return directory_->descriptor.get(); }

FsRoot FsRoot::open(std::string_view path) {
  const std::string given(path);
  // realpath() stops at the first NUL, so without this check a longer name would open the
  // directory named by its front part.
  if (given.find('\0') != std::string::npos) {
    throw core::Error::other(
        fmt::format("FsRoot: cannot canonicalize {}: file name contained an unexpected NUL byte", given));
  }
  // Given a null buffer, realpath() allocates the result with malloc, hence std::free as the
  // deleter.
  std::unique_ptr<char, decltype(&std::free)> canonical(::realpath(given.c_str(), nullptr), &std::free);
  if (!canonical) {
    throw core::Error::other(fmt::format("FsRoot: cannot canonicalize {}: {}", given, core::os_error_text(errno)));
  }
  std::string root(canonical.get());
  auto directory = std::make_shared<Directory>();
  // O_DIRECTORY makes the open fail on anything but a directory; O_PATH gives a handle for walking
  // from, not for reading entries.
  directory->descriptor.reset(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!directory->descriptor.is_open()) throw core::Error::other(fmt::format("FsRoot: {} is not a directory", root));
  return FsRoot(std::move(root), std::move(directory));
}

void refuse_nul_byte(std::string_view value, std::string_view context, std::string_view argument) {
  if (value.find('\0') != std::string_view::npos) {
    throw core::Error::invalid_input(fmt::format("{}: `{}` holds a NUL byte", context, argument));
  }
}

std::string resolve_sandbox_path(std::string_view root, std::string_view requested) {
  // A leading "/" (or several) is re-rooted under the sandbox, not refused.
  std::string_view relative = requested;
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  std::string joined(root);
  if (joined.empty() || joined.back() != '/') joined += '/';
  joined += relative;

  std::vector<std::string_view> kept;  // the names after the root "/"
  // The pieces in `kept` are views into `joined`, which must stay unchanged until `rebuilt` is
  // complete.
  std::string_view rest = std::string_view(joined).substr(1);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      // With root "/srv/box", "../../../x" removes "box" and "srv", then finds nothing left to
      // remove and is refused here.
      if (kept.empty()) throw core::Error::other(escape_message(joined, root));
      kept.pop_back();
      continue;
    }
    kept.push_back(component);
  }
  std::string rebuilt;
  for (const std::string_view name : kept) {
    rebuilt += '/';
    rebuilt += name;
  }
  if (rebuilt.empty()) rebuilt.push_back('/');
  // ".." may remove the root's own names, so only the final path is judged: under "/srv/box",
  // "../x" becomes "/srv/x" and is refused, while "../box/x" comes back to "/srv/box/x".
  if (!is_under(rebuilt, root)) throw core::Error::other(escape_message(rebuilt, root));
  return rebuilt;
}

}  // namespace tarnwick::tools::files
