// The Google Drive loader: files listed through the Drive REST API version 3
// (100 a page), restricted by a folder, a search expression and MIME types,
// one document per file. Google documents and presentations are exported as
// plain text, spreadsheets as CSV, seven textual types downloaded as they
// are (decoded by the charset their reply names, UTF-8 by default); other
// files are passed over, or become metadata-only documents on request.
//
// The folder id is written into the search expression as a quoted literal
// with "\" and "'" escaped, so it can only ever name a folder. Export and
// download bodies are bounded at 16 MiB while they arrive (a larger file is
// skipped with a warning event, target "tarnwick_loaders::gdrive"); a listed
// id "." or ".." is skipped the same way; listing stops on a repeated page
// token or after 1,000 pages, with a warning. The token travels only as a
// bearer credential, no redirect is followed, and failure texts quote at
// most 1 KiB of a body with the token redacted.
//
// Thread-safety: as every loader.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/loaders/loader.hpp"

namespace tarnwick::loaders::services {

struct GoogleDriveSettings {
  std::string access_token;
  std::optional<std::string> folder_id;
  std::optional<std::string> query;
  std::vector<std::string> mime_types;  // compared exactly; empty: every type
  bool include_binaries = false;
  std::optional<std::uint64_t> max_files = 500;  // none: no limit; 0 behaves as 1
  std::string base_url = "https://www.googleapis.com/drive/v3";
  std::chrono::seconds timeout{30};
};

class GoogleDriveLoader final {
 public:
  explicit GoogleDriveLoader(GoogleDriveSettings settings) : settings_(std::move(settings)) {}
  Documents load() const;

 private:
  GoogleDriveSettings settings_;
};

// Whether `mime_type` is exactly one of the seven textual types downloaded as
// they are.
bool is_text_mime(std::string_view mime_type);

// The listing's search expression: the folder clause and the caller's query
// in parentheses, joined with " and "; nullopt when neither is given.
std::optional<std::string> drive_search_expression(const GoogleDriveSettings& settings);

}  // namespace tarnwick::loaders::services
