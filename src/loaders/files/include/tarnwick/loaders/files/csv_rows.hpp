// The rows of a delimited file as CsvLoader reads them, and the one rule by
// which a row becomes a document. CsvLoader::load applies the rule to build
// documents; a binding may apply it to build its own objects straight from
// the rows, skipping the documents, and gets the same values in the same
// order. A CsvRowReader hands the rows over a run at a time, so that they
// can be used while the rest of the file is still being read.
//
// CsvRows and CsvDocumentShape are plain values: a thread may read a const
// one while others do. A CsvRowReader is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/loaders/loader.hpp"

namespace tarnwick::loaders::files {

class CsvLoader;

// Consecutive data rows of one file, in file order: the fields of all rows
// side by side in one buffer, so that a large file costs no allocation per
// field. A whole file's rows, or one run of them starting at first_row().
class CsvRows {
 public:
  CsvRows(std::string source, std::vector<std::string> headers)
      : source_(std::move(source)), headers_(std::move(headers)) {}

  // The text the path is known by in ids and `source` metadata.
  const std::string& source() const noexcept { return source_; }
  const std::vector<std::string>& headers() const noexcept { return headers_; }
  // The number of the first row held, among the file's data rows from 0.
  std::uint64_t first_row() const noexcept { return first_row_; }
  std::size_t size() const noexcept { return headers_.empty() ? 0 : field_ends_.size() / headers_.size(); }
  // REQUIRES: row < size(), column < headers().size(); `row` counts from
  // first_row().
  std::string_view field(std::size_t row, std::size_t column) const noexcept {
    const std::size_t index = row * headers_.size() + column;
    const std::size_t begin = index == 0 ? 0 : field_ends_[index - 1];
    return std::string_view(bytes_).substr(begin, field_ends_[index] - begin);
  }

  // Makes room for fields of `bytes` in all, so that the buffer is not
  // copied as it grows.
  void reserve_bytes(std::size_t bytes) { bytes_.reserve(bytes); }
  // Drops every row, keeping the memory, for rows from `first_row` on.
  void restart_at(std::uint64_t first_row) noexcept {
    bytes_.clear();
    field_ends_.clear();
    first_row_ = first_row;
  }
  // Appends one field of the row being added; a row is complete after
  // headers().size() fields.
  void add_field(std::string_view value) {
    bytes_.append(value);
    field_ends_.push_back(bytes_.size());
  }

 private:
  std::string source_;
  std::vector<std::string> headers_;
  std::uint64_t first_row_ = 0;
  std::string bytes_;
  std::vector<std::size_t> field_ends_;
};

// Reads the data rows of one CsvLoader's file in order, as its load does,
// a run of rows per call: the header row and the content column are read
// and checked when it is made, each row as it comes, and reading stops where
// the loader's max_rows says.
class CsvRowReader {
 public:
  // Opens the loader's file and reads its header row. Throws what the
  // loader's load throws for them (LoaderError::csv, the content-column
  // LoaderError::message).
  explicit CsvRowReader(const CsvLoader& loader);
  // The same over a file already open, which must outlive the reader.
  CsvRowReader(const CsvLoader& loader, OpenFile& file);
  CsvRowReader(const CsvRowReader&) = delete;
  CsvRowReader& operator=(const CsvRowReader&) = delete;
  ~CsvRowReader();

  const std::string& source() const noexcept;
  const std::vector<std::string>& headers() const noexcept;
  // New empty rows of this file, to read into.
  CsvRows empty_rows() const { return CsvRows(source(), headers()); }

  // Replaces the rows held by `rows` (made by empty_rows) with the next
  // ones, at most `max_rows` of them. False once no row is left (`rows`
  // then holds none). Throws LoaderError::csv for a row that does not read,
  // once the rows before it were handed over; nothing is read after that.
  bool read(CsvRows& rows, std::size_t max_rows);
  // True once every row that will be read was handed over (a read after it
  // gives none).
  bool is_done() const noexcept;
  // Every row left, in one read.
  CsvRows read_all();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Where one metadata value of a row's document comes from.
struct CsvMetadataEntry {
  enum class Kind {
    kColumn,  // the row's field in `column`
    kSource,  // the file's source text
    kRow,     // the row's number, counted from 0, as a JSON number
  };
  std::string key;
  Kind kind = Kind::kColumn;
  std::size_t column = 0;
};

// How each row of one file becomes a document: the content is the field of
// the content column (the fields of every column of that name, joined, when
// several share it), or without one the "header=value" lines of all
// columns; the metadata holds every other column (the last of a repeated
// name wins), then "source" and "row", which replace columns of those names.
// The id is "{source}#{row}".
class CsvDocumentShape {
 public:
  CsvDocumentShape(const std::vector<std::string>& headers, const std::optional<std::string>& content_column);

  // The metadata entries in the order documents keep their keys (byte
  // order), each key once.
  const std::vector<CsvMetadataEntry>& metadata() const noexcept { return metadata_; }
  // The column whose field is the whole content, when exactly one is.
  std::optional<std::size_t> sole_content_column() const noexcept {
    if (has_content_column_ && content_columns_.size() == 1) return content_columns_.front();
    return std::nullopt;
  }
  // Appends the content of `row` to `out`.
  void append_content(const CsvRows& rows, std::size_t row, std::string& out) const;

 private:
  bool has_content_column_;
  std::vector<std::size_t> content_columns_;  // with a content column: its columns in order
  std::vector<CsvMetadataEntry> metadata_;
};

// The documents of `rows`, in order.
Documents csv_documents(const CsvRows& rows, const CsvDocumentShape& shape);

}  // namespace tarnwick::loaders::files
