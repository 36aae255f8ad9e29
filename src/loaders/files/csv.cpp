// Delimited files: the header row names the columns, each data row is one
// document. Rows are read one at a time into one buffer of fields; the
// documents are made from it afterwards, by the rule a binding may apply too.
#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>

#include "csv_reader.hpp"
#include "tarnwick/loaders/file_read.hpp"
#include "tarnwick/loaders/files/files.hpp"
#include "tarnwick/text/text_rules.hpp"
#include "tarnwick/text/utf8.hpp"

namespace tarnwick::loaders::files {

namespace {

// A failure's text is sized by what it quotes: a header of millions of
// columns, or one of megabytes, is named by its start and its count.
constexpr std::size_t kQuotedHeaders = 20;
constexpr std::size_t kQuotedHeaderBytes = 200;

// The header list as the content-column failure shows it: ["id", "text"];
// past kQuotedHeaders names, ["a", ..., "t", ... (25 headers)], and a name
// past kQuotedHeaderBytes cut there, with "...".
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t index = 0; index < names.size() && index < kQuotedHeaders; ++index) {
    if (index > 0) out += ", ";
    const std::string_view shown = text::prefix_on_boundary(names[index], kQuotedHeaderBytes);
    out += text::quoted(shown);
    if (shown.size() < names[index].size()) out += "...";
  }
  if (names.size() > kQuotedHeaders) out += fmt::format(", ... ({} headers)", names.size());
  out.push_back(']');
  return out;
}

}  // namespace

CsvDocumentShape::CsvDocumentShape(const std::vector<std::string>& headers,
                                   const std::optional<std::string>& content_column)
    : has_content_column_(content_column.has_value()) {
  // Ordered as documents order their metadata keys, a later entry replacing
  // an earlier one of the same key.
  std::map<std::string, CsvMetadataEntry> entries;
  for (std::size_t column = 0; column < headers.size(); ++column) {
    const std::string& header = headers[column];
    if (content_column && header == *content_column) {
      content_columns_.push_back(column);
      continue;
    }
    entries.insert_or_assign(header, CsvMetadataEntry{header, CsvMetadataEntry::Kind::kColumn, column});
  }
  entries.insert_or_assign("source", CsvMetadataEntry{"source", CsvMetadataEntry::Kind::kSource, 0});
  entries.insert_or_assign("row", CsvMetadataEntry{"row", CsvMetadataEntry::Kind::kRow, 0});
  metadata_.reserve(entries.size());
  for (auto& [key, entry] : entries) metadata_.push_back(std::move(entry));
}

void CsvDocumentShape::append_content(const CsvRows& rows, std::size_t row, std::string& out) const {
  if (has_content_column_) {
    for (const std::size_t column : content_columns_) out.append(rows.field(row, column));
    return;
  }
  const std::vector<std::string>& headers = rows.headers();
  for (std::size_t column = 0; column < headers.size(); ++column) {
    if (column > 0) out.push_back('\n');
    out.append(headers[column]).push_back('=');
    out.append(rows.field(row, column));
  }
}

Documents csv_documents(const CsvRows& rows, const CsvDocumentShape& shape) {
  Documents documents;
  documents.reserve(rows.size());
  for (std::size_t row = 0; row < rows.size(); ++row) {
    const std::uint64_t row_number = rows.first_row() + row;
    core::Document document;
    shape.append_content(rows, row, document.content);
    for (const CsvMetadataEntry& entry : shape.metadata()) {
      core::Json value;
      switch (entry.kind) {
        case CsvMetadataEntry::Kind::kColumn:
          value = std::string(rows.field(row, entry.column));
          break;
        case CsvMetadataEntry::Kind::kSource:
          value = rows.source();
          break;
        case CsvMetadataEntry::Kind::kRow:
          value = row_number;
          break;
      }
      // The entries come in key order: each goes at the end.
      document.metadata.emplace_hint(document.metadata.end(), entry.key, std::move(value));
    }
    document.id = fmt::format("{}#{}", rows.source(), row_number);
    documents.push_back(std::move(document));
  }
  return documents;
}

Documents CsvLoader::load() const {
  CsvRowReader reader(*this);
  const CsvRows rows = reader.read_all();
  return csv_documents(rows, CsvDocumentShape(rows.headers(), content_column_));
}

Documents CsvLoader::load_opened(OpenFile& file) const {
  CsvRowReader reader(*this, file);
  const CsvRows rows = reader.read_all();
  return csv_documents(rows, CsvDocumentShape(rows.headers(), content_column_));
}

struct CsvRowReader::State {
  // Reads from `*borrowed`, or when null from `taken`, which it then owns.
  State(const CsvLoader& loader, OpenFile* borrowed, OpenFile taken)
      : owned(std::move(taken)),
        file(borrowed != nullptr ? *borrowed : owned),
        max_rows(loader.max_rows()),
        // Read no further than the size the file had when opened, and one
        // byte more to tell that it grew.
        reader(
            [this](char* buffer, std::size_t capacity) -> std::size_t {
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
            loader.delimiter()) {
    try {
      if (reader.read(record)) {
        headers.reserve(record.size());
        for (std::size_t index = 0; index < record.size(); ++index) headers.emplace_back(record.field(index));
      }
    } catch (const CsvError& error) {
      throw LoaderError::csv(error.what());
    }
    source = source_text(loader.path());
    if (const std::optional<std::string>& content_column = loader.content_column()) {
      bool is_found = false;
      for (const std::string& header : headers) is_found = is_found || header == *content_column;
      if (!is_found) {
        throw LoaderError::message(fmt::format("{}: content_column '{}' not found in headers {}", source,
                                               *content_column, quoted_list(headers)));
      }
    }
  }

  OpenFile owned;  // the file, when the reader opened it
  OpenFile& file;
  std::uint64_t consumed = 0;
  std::optional<std::uint64_t> max_rows;
  CsvReader reader;
  std::string source;
  std::vector<std::string> headers;
  CsvRecord record;
  std::uint64_t next_row = 0;  // the number of the next data row
  bool is_done = false;
};

namespace {

OpenFile open_csv(const std::string& path) {
  try {
    return open_regular_file(path);
  } catch (const FileError& error) {
    throw LoaderError::csv(error.what());
  }
}

}  // namespace

CsvRowReader::CsvRowReader(const CsvLoader& loader, OpenFile& file)
    : state_(std::make_unique<State>(loader, &file, OpenFile())) {}

CsvRowReader::CsvRowReader(const CsvLoader& loader)
    : state_(std::make_unique<State>(loader, nullptr, open_csv(loader.path()))) {}

CsvRowReader::~CsvRowReader() = default;

const std::string& CsvRowReader::source() const noexcept { return state_->source; }
const std::vector<std::string>& CsvRowReader::headers() const noexcept { return state_->headers; }
bool CsvRowReader::is_done() const noexcept { return state_->is_done; }

bool CsvRowReader::read(CsvRows& rows, std::size_t max_rows) {
  State& state = *state_;
  rows.restart_at(state.next_row);
  while (!state.is_done && rows.size() < max_rows) {
    const bool is_past_limit = state.max_rows && state.next_row >= *state.max_rows;
    bool has_record = false;
    try {
      has_record = state.reader.read(state.record);
    } catch (const CsvError& error) {
      state.is_done = true;
      // The row past the limit is read, and dropped with its failure.
      if (is_past_limit) break;
      throw LoaderError::csv(error.what());
    }
    if (!has_record || is_past_limit) {
      state.is_done = true;
      break;
    }
    // The reader holds every record to the header's field count.
    for (std::size_t index = 0; index < state.record.size(); ++index) rows.add_field(state.record.field(index));
    ++state.next_row;
  }
  return rows.size() > 0;
}

CsvRows CsvRowReader::read_all() {
  CsvRows rows = empty_rows();
  // The fields of a whole file take no more bytes than the file.
  if (!state_->max_rows) rows.reserve_bytes(static_cast<std::size_t>(state_->file.size()));
  read(rows, SIZE_MAX);
  return rows;
}

}  // namespace tarnwick::loaders::files
