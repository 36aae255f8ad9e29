// A reader of delimited text with one setting, the delimiter byte: the
// double quote quotes (a doubled one inside stands for one), there is no
// escape character and no comment; a record ends at LF, CR or CR LF outside
// quotes; fields are not trimmed; lines with nothing on them are skipped.
// Every record must have as many fields as the first, and every field must
// be UTF-8. Input arrives through a buffer of 8 KiB from any byte source, so
// a large file is never held whole.
//
// A reader is used by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::loaders::files {

// A reader failure, in words that name the record and where it starts.
class CsvError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CsvPosition {
  std::uint64_t record = 0;  // counted from 0, the header row included
  std::uint64_t line = 1;    // of the record's first byte, from 1
  std::uint64_t byte = 0;    // offset of the record's first byte
};

// One record: its fields side by side in one buffer, valid until the next read.
class CsvRecord {
 public:
  std::size_t size() const noexcept { return ends_.size(); }
  std::string_view field(std::size_t index) const noexcept {
    const std::size_t begin = index == 0 ? 0 : ends_[index - 1];
    return std::string_view(data_).substr(begin, ends_[index] - begin);
  }
  const CsvPosition& position() const noexcept { return position_; }

 private:
  friend class CsvReader;
  std::string data_;
  std::vector<std::size_t> ends_;
  CsvPosition position_;
};

class CsvReader {
 public:
  // Fills `buffer` with up to `capacity` bytes and returns how many; 0 at the end.
  using Source = std::function<std::size_t(char* buffer, std::size_t capacity)>;
  static constexpr std::size_t kBufferBytes = 8 * 1024;

  CsvReader(Source source, char delimiter);

  // Reads the next record into `record`: false at the end of the input.
  // Throws CsvError for a record whose field count differs from the first
  // record's or that holds a field that is not UTF-8 (the reader moves past
  // it), and passes on whatever the source throws.
  bool read(CsvRecord& record);

 private:
  bool skip_blank_lines();  // false at the end of the input
  // The fields of the record that starts here, up to its line end.
  void read_fields(CsvRecord& record);
  // Throws CsvError for a field count unlike the first record's or a field
  // that is not UTF-8.
  void check_record(const CsvRecord& record);
  int next_byte();  // -1 at the end
  int peek_byte();
  // Moves the buffered bytes up to the first one marked `stop` in stops_
  // (or the buffer's end) to `out`; returns how many.
  std::size_t append_plain_run(std::string& out, std::uint8_t stop);

  // Marks in stops_: the bytes that end a run of plain bytes outside and
  // inside quotes.
  static constexpr std::uint8_t kEndsUnquoted = 1;
  static constexpr std::uint8_t kEndsQuoted = 2;

  Source source_;
  char delimiter_;
  std::array<std::uint8_t, 256> stops_{};
  std::vector<char> buffer_;
  std::size_t buffer_at_ = 0;
  std::size_t buffer_end_ = 0;
  bool is_exhausted_ = false;
  std::uint64_t offset_ = 0;  // bytes consumed
  std::uint64_t line_ = 1;
  std::uint64_t records_ = 0;
  std::optional<std::size_t> expected_fields_;
};

}  // namespace tarnwick::loaders::files
