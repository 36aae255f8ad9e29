#include "tarnwick/loaders/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "tarnwick/loaders/loader.hpp"
#include "tarnwick/text/utf8.hpp"

namespace tarnwick::loaders {

namespace {

OpenFile checked_open(int descriptor) {
  if (descriptor < 0) throw FileError::from_errno(errno);
  struct stat info {};
  if (fstat(descriptor, &info) != 0) {
    const int error_number = errno;
    close(descriptor);
    throw FileError::from_errno(error_number);
  }
  if (!S_ISREG(info.st_mode)) {
    close(descriptor);
    // A directory reads as the system says; anything else is refused before
    // a read could block (a FIFO) or never end (a device).
    if (S_ISDIR(info.st_mode)) throw FileError::from_errno(EISDIR);
    throw FileError(std::string(kNotRegularText));
  }
  // The descriptor was opened non-blocking only so that opening a FIFO
  // could not wait for a writer; a regular file reads the same either way.
  return OpenFile(descriptor, static_cast<std::uint64_t>(info.st_size));
}

void refuse_nul(const std::string& path) {
  if (path.find('\0') != std::string::npos) throw FileError(std::string(kNulInPathText));
}

}  // namespace

FileError FileError::from_errno(int error_number) {
  char buffer[256];
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  return FileError(fmt::format("{} (os error {})", text, error_number));
}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  if (this != &other) {
    if (descriptor_ >= 0) close(descriptor_);
    descriptor_ = other.descriptor_;
    size_ = other.size_;
    other.descriptor_ = -1;
  }
  return *this;
}

OpenFile::~OpenFile() {
  if (descriptor_ >= 0) close(descriptor_);
}

std::size_t OpenFile::read_some(char* buffer, std::size_t capacity) {
  for (;;) {
    const ssize_t count = read(descriptor_, buffer, capacity);
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno != EINTR) throw FileError::from_errno(errno);
  }
}

std::string OpenFile::read_all(std::uint64_t max_bytes) {
  if (size_ > max_bytes) {
    throw FileError(fmt::format("file is larger than {} bytes", max_bytes));
  }
  // One byte more than the size tells a file that grew from one that did not.
  const std::size_t limit = static_cast<std::size_t>(size_) + 1;
  std::string bytes(limit, '\0');
  std::size_t filled = 0;
  while (filled < limit) {
    const std::size_t count = read_some(bytes.data() + filled, limit - filled);
    if (count == 0) break;
    filled += count;
  }
  if (filled > size_) throw FileError(std::string(kGrewText));
  bytes.resize(filled);
  return bytes;
}

OpenFile open_regular_file(const std::string& path) {
  refuse_nul(path);
  return checked_open(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
}

OpenFile open_checked(int descriptor) { return checked_open(descriptor); }

std::string read_file_bytes(const std::string& path) { return open_regular_file(path).read_all(); }

OpenFile open_for_loader(const std::string& path) {
  try {
    return open_regular_file(path);
  } catch (const FileError& error) {
    throw LoaderError::io(error.what());
  }
}

std::string read_text(OpenFile& file) {
  std::string bytes;
  try {
    bytes = file.read_all();
  } catch (const FileError& error) {
    throw LoaderError::io(error.what());
  }
  if (!text::is_valid_utf8(bytes)) throw LoaderError::io(kNotUtf8Text);
  return bytes;
}

std::string read_text_file(const std::string& path) {
  OpenFile file = open_for_loader(path);
  return read_text(file);
}

}  // namespace tarnwick::loaders
