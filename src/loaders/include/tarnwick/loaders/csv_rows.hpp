// The rows of a delimited file as CsvLoader reads them, and the one rule by
// which a row becomes a document. CsvLoader::load applies the rule to build
// documents; a binding may apply it to build its own objects straight from
// the rows, skipping the documents, and gets the same values in the same
// order.
//
// Both types are plain values: a thread may read a const one while others do.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/loaders/loader.hpp"

namespace tarnwick::loaders {

// Every data row of one file, in file order: the fields of all rows side by
// side in one buffer, so that a large file costs no allocation per field.
class CsvRows {
 public:
  CsvRows(std::string source, std::vector<std::string> headers)
      : source_(std::move(source)), headers_(std::move(headers)) {}

  // The text the path is known by in ids and `source` metadata.
  const std::string& source() const noexcept { return source_; }
  const std::vector<std::string>& headers() const noexcept { return headers_; }
  std::size_t size() const noexcept { return headers_.empty() ? 0 : field_ends_.size() / headers_.size(); }
  // REQUIRES: row < size(), column < headers().size().
  std::string_view field(std::size_t row, std::size_t column) const noexcept {
    const std::size_t index = row * headers_.size() + column;
    const std::size_t begin = index == 0 ? 0 : field_ends_[index - 1];
    return std::string_view(bytes_).substr(begin, field_ends_[index] - begin);
  }

  // Makes room for fields of `bytes` in all, so that the buffer is not
  // copied as it grows.
  void reserve_bytes(std::size_t bytes) { bytes_.reserve(bytes); }
  // Appends one field of the row being added; a row is complete after
  // headers().size() fields.
  void add_field(std::string_view value) {
    bytes_.append(value);
    field_ends_.push_back(bytes_.size());
  }

 private:
  std::string source_;
  std::vector<std::string> headers_;
  std::string bytes_;
  std::vector<std::size_t> field_ends_;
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

}  // namespace tarnwick::loaders
