// Delimited files: the header row names the columns, each data row is one
// document. Rows are read one at a time; only the documents accumulate.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "csv_reader.hpp"
#include "file_read.hpp"
#include "tarnwick/loaders/files.hpp"
#include "tarnwick/text/text_rules.hpp"

namespace tarnwick::loaders {

namespace {

// The header list as the content-column failure shows it: ["id", "text"].
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t index = 0; index < names.size(); ++index) {
    if (index > 0) out += ", ";
    out += text::quoted(names[index]);
  }
  out.push_back(']');
  return out;
}

}  // namespace

Documents CsvLoader::load() const {
  OpenFile file;
  try {
    file = open_regular_file(path_);
  } catch (const FileError& error) {
    throw LoaderError::csv(error.what());
  }
  return load_opened(file);
}

Documents CsvLoader::load_opened(OpenFile& file) const {
  // Read no further than the size the file had when opened, and one byte
  // more to tell that it grew.
  std::uint64_t consumed = 0;
  CsvReader reader(
      [&file, &consumed](char* buffer, std::size_t capacity) -> std::size_t {
        const std::uint64_t allowed = file.size() + 1 - consumed;
        if (allowed == 0) return 0;
        if (capacity > allowed) capacity = static_cast<std::size_t>(allowed);
        std::size_t count = 0;
        try {
          count = file.read_some(buffer, capacity);
        } catch (const FileError& error) {
          throw CsvError(error.what());
        }
        consumed += count;
        if (consumed > file.size()) throw CsvError(std::string(kGrewText));
        return count;
      },
      delimiter_);

  CsvRecord record;
  std::vector<std::string> headers;
  try {
    if (reader.read(record)) {
      headers.reserve(record.size());
      for (std::size_t index = 0; index < record.size(); ++index) headers.emplace_back(record.field(index));
    }
  } catch (const CsvError& error) {
    throw LoaderError::csv(error.what());
  }
  const std::string source = source_text(path_);
  if (content_column_) {
    bool is_found = false;
    for (const std::string& header : headers) is_found = is_found || header == *content_column_;
    if (!is_found) {
      throw LoaderError::message(fmt::format("{}: content_column '{}' not found in headers {}", source,
                                             *content_column_, quoted_list(headers)));
    }
  }

  Documents documents;
  for (std::uint64_t row = 0;; ++row) {
    const bool is_past_limit = max_rows_ && row >= *max_rows_;
    bool has_record = false;
    try {
      has_record = reader.read(record);
    } catch (const CsvError& error) {
      // The row past the limit is read, and dropped with its failure.
      if (is_past_limit) break;
      throw LoaderError::csv(error.what());
    }
    if (!has_record || is_past_limit) break;

    core::Document document;
    std::string joined_lines;
    for (std::size_t index = 0; index < record.size() && index < headers.size(); ++index) {
      const std::string& header = headers[index];
      const std::string_view value = record.field(index);
      if (content_column_) {
        if (header == *content_column_) {
          document.content.append(value);
          continue;
        }
      } else {
        if (index > 0) joined_lines.push_back('\n');
        joined_lines.append(header).push_back('=');
        joined_lines.append(value);
      }
      document.metadata.insert_or_assign(header, core::Json(std::string(value)));
    }
    if (!content_column_) document.content = std::move(joined_lines);
    document.metadata.insert_or_assign("source", core::Json(source));
    document.metadata.insert_or_assign("row", core::Json(row));
    document.id = fmt::format("{}#{}", source, row);
    documents.push_back(std::move(document));
  }
  return documents;
}

}  // namespace tarnwick::loaders
