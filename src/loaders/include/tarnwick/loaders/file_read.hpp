// Reading the files a loader names. A path is opened first and judged by its
// descriptor: only a regular file is read (a directory, a FIFO or a device
// fails at once rather than block or never end), and never more than the
// size it had when opened plus one byte, which tells a file that grew.
//
// Failures are FileError values whose text is the loaders' io wording: the
// system's description and " (os error N)", or one of the fixed texts below.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarnwick::loaders {

class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  // The system's text for `error_number` and " (os error N)".
  static FileError from_errno(int error_number);
};

inline constexpr std::string_view kNulInPathText = "file name contained an unexpected NUL byte";
inline constexpr std::string_view kNotUtf8Text = "stream did not contain valid UTF-8";
inline constexpr std::string_view kNotRegularText = "not a regular file";
inline constexpr std::string_view kGrewText = "file grew while it was read";

// An open descriptor, closed with the object. Move-only.
class OpenFile {
 public:
  OpenFile() = default;
  OpenFile(int descriptor, std::uint64_t size) noexcept : descriptor_(descriptor), size_(size) {}
  OpenFile(OpenFile&& other) noexcept : descriptor_(other.descriptor_), size_(other.size_) { other.descriptor_ = -1; }
  OpenFile& operator=(OpenFile&& other) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();

  int descriptor() const noexcept { return descriptor_; }
  // The size fstat reported when the file was opened.
  std::uint64_t size() const noexcept { return size_; }

  // Reads from the current offset up to the end, at most size() + 1 bytes in
  // all: more than size() means the file grew, a FileError. Also refuses
  // files larger than `max_bytes` before reading.
  std::string read_all(std::uint64_t max_bytes = UINT64_MAX);
  // Reads up to `capacity` bytes; 0 at the end. Throws FileError.
  std::size_t read_some(char* buffer, std::size_t capacity);

 private:
  int descriptor_ = -1;
  std::uint64_t size_ = 0;
};

// Opens `path` for reading (following links, as a caller's path should) and
// accepts only a regular file. Throws FileError.
OpenFile open_regular_file(const std::string& path);

// Takes over `descriptor` (an open result: -1 means errno tells the
// failure) and accepts only a regular file. Throws FileError.
OpenFile open_checked(int descriptor);

// The whole file as bytes.
std::string read_file_bytes(const std::string& path);

// The rest of an open file as UTF-8 text; any failure, bytes that are not
// UTF-8 included, is LoaderError::io.
std::string read_text(OpenFile& file);

// Opens `path` as open_regular_file does; a failure is LoaderError::io.
OpenFile open_for_loader(const std::string& path);

// The whole file as UTF-8 text; any failure, bytes that are not UTF-8
// included, is LoaderError::io.
std::string read_text_file(const std::string& path);

}  // namespace tarnwick::loaders
