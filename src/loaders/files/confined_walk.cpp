#include "confined_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "tarnwick/confined/beneath.hpp"
#include "tarnwick/runtime/cancel.hpp"

namespace tarnwick::loaders::files {

namespace {

class Descriptor {
 public:
  explicit Descriptor(int value = -1) noexcept : value_(value) {}
  Descriptor(Descriptor&& other) noexcept : value_(std::exchange(other.value_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(value_, other.value_);
    return *this;
  }
  ~Descriptor() {
    if (value_ >= 0) close(value_);
  }
  int get() const noexcept { return value_; }
  int release() noexcept { return std::exchange(value_, -1); }

 private:
  int value_;
};

// Following links where openat2 cannot (no openat2, an absolute link): the
// target is opened and then judged by where it is, which must lie beneath
// the root; the file is reopened through that very descriptor.
int open_beneath_checked(int root, const std::string& relative, int flags) {
  const auto real_path = [](int descriptor) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
    std::string target(4096, '\0');
    const ssize_t length = readlink(link, target.data(), target.size());
    if (length <= 0) return std::string();
    target.resize(static_cast<std::size_t>(length));
    return target;
  };
  Descriptor opened(openat(root, relative.c_str(), O_PATH | O_CLOEXEC));
  if (opened.get() < 0) return -1;
  const std::string root_path = real_path(root);
  const std::string target = real_path(opened.get());
  if (root_path.empty() || target.size() <= root_path.size() ||
      target.compare(0, root_path.size(), root_path) != 0 ||
      (root_path != "/" && target[root_path.size()] != '/')) {
    errno = EXDEV;
    return -1;
  }
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", opened.get());
  return open(link, flags);
}

// -1 with errno set on failure.
int open_beneath(int root, const std::string& relative, int flags, bool follow_links) {
  const int result = confined::open_beneath(root, relative, flags,
                                            follow_links ? confined::LinkRule::kFollowBeneath
                                                         : confined::LinkRule::kRefuse);
  if (result >= 0) return result;
  // The kernel refuses an absolute link, also one whose target lies beneath
  // the root (and, without openat2, every link): such a link is judged by
  // where it leads instead.
  if (result == -EXDEV && follow_links) return open_beneath_checked(root, relative, flags);
  errno = -result;
  return -1;
}

struct Frame {
  DIR* stream;
  std::string prefix;  // "" for the root, "sub/" below it
};

// A walk of a huge tree looks at its call's token this often.
constexpr std::size_t kEntriesPerCancelCheck = 256;

}  // namespace

void TEST_use_resolution_without_openat2(bool without) { confined::TEST_walk_without_openat2(without); }

ConfinedRoot::ConfinedRoot(const std::string& root) : descriptor_(-1) {
  if (root.find('\0') != std::string::npos) throw FileError(std::string(kNulInPathText));
  descriptor_ = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor_ < 0) throw FileError::from_errno(errno);
}

ConfinedRoot::~ConfinedRoot() { close(descriptor_); }

std::vector<std::string> ConfinedRoot::regular_files(bool follow_links) const {
  std::vector<std::string> files;
  std::vector<Frame> stack;
  // Every directory entered so far: links may reach one directory by many
  // paths (two links per level to the level below make 2^depth of them),
  // and each is walked once, under the first path that reached it.
  std::set<std::pair<dev_t, ino_t>> entered;
  const runtime::CancelToken& token = runtime::current_cancel_token();
  std::size_t entries_read = 0;
  const auto close_all = [&stack] {
    for (Frame& frame : stack) closedir(frame.stream);
    stack.clear();
  };
  // Enters the directory open on `descriptor` (taken over) unless it is
  // already on the way down.
  const auto enter = [&](int descriptor, std::string prefix) {
    Descriptor owned(descriptor);
    struct stat info {};
    if (fstat(owned.get(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
    if (!entered.emplace(info.st_dev, info.st_ino).second) return;
    DIR* stream = fdopendir(owned.get());
    if (stream == nullptr) return;
    owned.release();
    stack.push_back(Frame{stream, std::move(prefix)});
  };
  try {
    enter(dup(descriptor_), "");
    while (!stack.empty()) {
      errno = 0;
      dirent* entry = readdir(stack.back().stream);
      if (entry == nullptr) {
        closedir(stack.back().stream);
        stack.pop_back();
        continue;
      }
      if (++entries_read % kEntriesPerCancelCheck == 0) token.throw_if_cancelled();
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      const int directory = dirfd(stack.back().stream);
      std::string relative = stack.back().prefix;
      relative += name;
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        struct stat info {};
        if (fstatat(directory, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : S_ISLNK(info.st_mode) ? DT_LNK : DT_UNKNOWN;
      }
      if (type == DT_REG) {
        files.push_back(std::move(relative));
      } else if (type == DT_DIR) {
        const int child = openat(directory, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child >= 0) enter(child, relative + "/");
      } else if (type == DT_LNK && follow_links) {
        // The link is resolved from the root, beneath it, as an O_PATH
        // descriptor: nothing is opened for reading here.
        Descriptor target(open_beneath(descriptor_, relative, O_PATH | O_CLOEXEC, true));
        struct stat info {};
        if (target.get() < 0 || fstat(target.get(), &info) != 0) continue;
        if (S_ISREG(info.st_mode)) {
          files.push_back(std::move(relative));
        } else if (S_ISDIR(info.st_mode)) {
          const int child = openat(target.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
          if (child >= 0) enter(child, relative + "/");
        }
      }
    }
  } catch (...) {
    close_all();
    throw;
  }
  return files;
}

OpenFile ConfinedRoot::open(const std::string& relative, bool follow_links) const {
  if (relative.find('\0') != std::string::npos) throw FileError(std::string(kNulInPathText));
  const int descriptor = open_beneath(descriptor_, relative, O_RDONLY | O_NONBLOCK | O_CLOEXEC, follow_links);
  if (descriptor < 0) throw FileError::from_errno(errno);
  return open_checked(descriptor);
}

}  // namespace tarnwick::loaders::files
