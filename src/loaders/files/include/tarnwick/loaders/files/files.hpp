// The loaders of single structured files: text, markdown, JSON, JSON Lines
// and delimited text (CSV). Each is a plain record of its settings; load
// reads the file anew on every call (see loader.hpp for the contract).
//
// Files are opened first and checked afterwards: anything but a regular file
// (a directory, a FIFO, a device) fails at once instead of blocking or
// reading without end, and a file is read up to the size it had when opened.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tarnwick/loaders/files/csv_rows.hpp"
#include "tarnwick/loaders/loader.hpp"

namespace tarnwick::loaders::files {

// One document: the file's text, id and `source` the path.
class TextLoader final : public Loader {
 public:
  explicit TextLoader(std::string path) : path_(std::move(path)) {}
  Documents load() const override;
  Documents load_opened(OpenFile& file) const override;
  const std::string& path() const noexcept { return path_; }

 private:
  std::string path_;
};

// As TextLoader, with the metadata `format` "markdown"; the text is not processed.
class MarkdownLoader final : public Loader {
 public:
  explicit MarkdownLoader(std::string path) : path_(std::move(path)) {}
  Documents load() const override;
  Documents load_opened(OpenFile& file) const override;
  const std::string& path() const noexcept { return path_; }

 private:
  std::string path_;
};

// One document per element of an array (ids "{path}#{i}"), none for null,
// one for any other value. `pointer` picks the value: dot-separated pieces,
// a decimal piece indexing arrays and any other piece naming a member.
class JsonLoader final : public Loader {
 public:
  JsonLoader(std::string path, std::optional<std::string> pointer, std::optional<std::string> content_field)
      : path_(std::move(path)), pointer_(std::move(pointer)), content_field_(std::move(content_field)) {}
  Documents load() const override;
  Documents load_opened(OpenFile& file) const override;

 private:
  std::string path_;
  std::optional<std::string> pointer_;
  std::optional<std::string> content_field_;
};

// One document per non-blank line, each line a JSON object whose member
// `content_field` holds the content (ids "{path}#{line}", lines from 0).
class JsonLinesLoader final : public Loader {
 public:
  JsonLinesLoader(std::string path, std::string content_field)
      : path_(std::move(path)), content_field_(std::move(content_field)) {}
  Documents load() const override;
  Documents load_opened(OpenFile& file) const override;

 private:
  std::string path_;
  std::string content_field_;
};

// One document per data row of a delimited file whose first row names the
// columns (ids "{path}#{row}", rows from 0). Reading stops after the first
// row past `max_rows`, so a large file is not read to its end.
class CsvLoader final : public Loader {
 public:
  CsvLoader(std::string path, std::optional<std::string> content_column, char delimiter,
            std::optional<std::uint64_t> max_rows)
      : path_(std::move(path)), content_column_(std::move(content_column)), delimiter_(delimiter),
        max_rows_(max_rows) {}
  Documents load() const override;
  Documents load_opened(OpenFile& file) const override;

  // The settings, for CsvRowReader (csv_rows.hpp), which reads the rows
  // that load makes documents of.
  const std::string& path() const noexcept { return path_; }
  const std::optional<std::string>& content_column() const noexcept { return content_column_; }
  char delimiter() const noexcept { return delimiter_; }
  const std::optional<std::uint64_t>& max_rows() const noexcept { return max_rows_; }

 private:
  std::string path_;
  std::optional<std::string> content_column_;
  char delimiter_;
  std::optional<std::uint64_t> max_rows_;
};

// Walks a dot-separated pointer from `root`; nullptr when a piece selects
// nothing. A decimal piece (digits, one optional leading "+", fitting 64
// bits) selects only an array element; any other piece only a member.
const core::Json* walk_json_pointer(const core::Json& root, std::string_view pointer);

}  // namespace tarnwick::loaders::files
