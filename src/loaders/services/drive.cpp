/*
 * Loads files from Google Drive as documents. GoogleDriveLoader::load walks the pages of the file
 * listing and, for each file with a usable id, decides from its MIME type whether text can be had,
 * fetches it through DriveSession and lets drive_document combine it with the listed metadata.
 * Google-native files are exported to a text format, while plain text files are downloaded as they
 * are. The search expression is built once and sent with every listing request; only the page
 * token changes between them.
 */
#include "tarnwick/loaders/services/drive.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "service_client.hpp"
#include "tarnwick/html/charset.hpp"
#include "tarnwick/service/json_members.hpp"
#include "tarnwick/service/redaction.hpp"
#include "tarnwick/trace/trace.hpp"

namespace tarnwick::loaders::services {

namespace {

constexpr const char kDriveTarget[] = "tarnwick_loaders::gdrive";
// The reply carries only the members named here, so one that load or drive_document reads has to
// be in this list. Without nextPageToken the paging would end after the first page.
constexpr std::string_view kDriveFields =
    "nextPageToken,files(id,name,mimeType,modifiedTime,parents,webViewLink,size)";

using service::json_string;
using service::percent_encode;

// The export type of a Google-native file, or empty.
std::string_view drive_export_type(std::string_view mime_type) {
  if (mime_type == "application/vnd.google-apps.document") return "text/plain";
  if (mime_type == "application/vnd.google-apps.spreadsheet") return "text/csv";
  if (mime_type == "application/vnd.google-apps.presentation") return "text/plain";
  // Empty means there is no export: text() then downloads the file directly, and load fetches it
  // only if is_text_mime accepts the type. A Google drawing fails both tests and gets no text.
  return {};
}

// A text between single quotes of the search language.
std::string drive_quoted_literal(std::string_view text) {
  std::string quoted = "'";
  for (const char character : text) {
    // Both characters end or alter a literal: it's becomes 'it\'s', and an unescaped backslash at
    // the end of the text would swallow the closing quote.
    if (character == '\\' || character == '\'') quoted.push_back('\\');
    quoted.push_back(character);
  }
  quoted.push_back('\'');
  return quoted;
}

// Makes the Drive calls of one load. The settings must outlive it, since settings_ is a reference
// and base_ a view. File bodies have a client of their own because they carry the
// kMaxServiceBodyBytes bound, which the listing client is not given.
class DriveSession {
 public:
  explicit DriveSession(const GoogleDriveSettings& settings)
      : settings_(settings),
        base_(service::without_trailing_slashes(settings.base_url)),
        list_client_(make_client(settings.timeout, settings.base_url, settings.access_token)),
        body_client_(make_client(settings.timeout, settings.base_url, settings.access_token, {},
                                 kMaxServiceBodyBytes)) {}

  core::Json list(const std::optional<std::string>& search, const std::optional<std::string>& page_token) const {
    std::string url = fmt::format("{}/files?pageSize=100&fields={}", base_, percent_encode(kDriveFields));
    // The expression holds spaces, quotes and equals signs, so it has to be encoded to stay a
    // single query parameter.
    if (search) url += "&q=" + percent_encode(*search);
    if (page_token) url += "&pageToken=" + percent_encode(*page_token);
    const http::Reply reply = get_reply(list_client_, std::move(url), headers());
    if (!service::is_success(reply.status)) list_client_.fail_status(reply, refused_call("gdrive files.list "));
    return read_json(reply);
  }

  // The file's text, or nullopt when its body is past the bound.
  std::optional<std::string> text(const std::string& id, const std::string& encoded_id, std::string_view mime) const {
    // The MIME type picks the endpoint: a Google document goes to /export with text/plain, since
    // it has no stored bytes to download, while a text/csv file is read with alt=media.
    const std::string_view exported = drive_export_type(mime);
    const std::string url = exported.empty()
                                ? fmt::format("{}/files/{}?alt=media", base_, encoded_id)
                                : fmt::format("{}/files/{}/export?mimeType={}", base_, encoded_id,
                                              percent_encode(exported));
    const http::Reply reply = get_reply(body_client_, url, headers());
    // An oversized file costs only itself: nullopt tells load to skip it. This is tested before
    // body_error, which throws and ends the whole load.
    if (reply.is_body_over_limit) {
      TARNWICK_WARN(kDriveTarget, "file body larger than the loader's bound; skipping", {"file_id", id},
                    {"bytes", kMaxServiceBodyBytes});
      return std::nullopt;
    }
    if (!service::is_success(reply.status)) {
      body_client_.fail_status(reply, refused_call(fmt::format("gdrive {} {} ", exported.empty() ? "get" : "export", id)));
    }
    if (reply.body_error) throw LoaderError::http(*reply.body_error);
    const std::optional<std::string_view> content_type = http::find_header(reply.headers, "content-type");
    // When the header is absent or names no charset, decode_to_utf8 gets nullopt and has only the
    // bytes to go by.
    const std::optional<std::string> charset =
        content_type ? html::charset_from_content_type(*content_type) : std::nullopt;
    return html::decode_to_utf8(reply.body, charset);
  }

 private:
  std::vector<http::Header> headers() const { return {service::bearer_authorization(settings_.access_token)}; }

  const GoogleDriveSettings& settings_;
  std::string_view base_;
  service::Client list_client_;
  service::Client body_client_;
};

// Missing text and empty text differ. For a file named notes, empty text gives the heading and a
// blank line, nullopt gives the heading alone, and nullopt without a name leaves the content
// empty.
core::Document drive_document(const core::Json& file, const std::string& id, const std::optional<std::string>& text) {
  const std::string name = string_member(file, "name");
  core::Document document;
  if (text) {
    document.content = name.empty() ? *text : fmt::format("# {}\n\n{}", name, *text);
  } else if (!name.empty()) {
    document.content = fmt::format("# {}\n", name);
  }
  const std::string source = fmt::format("gdrive:{}", id);
  document.id = source;
  document.metadata.emplace("file_id", core::Json(id));
  // Pairs of metadata key and Drive member; values that are missing or empty are left out. Inside
  // the loop `member` is the Drive name and hides the member() function that is called again
  // below.
  for (const auto& [key, member] : std::array<std::pair<const char*, const char*>, 4>{
           {{"name", "name"}, {"mime_type", "mimeType"}, {"modified_time", "modifiedTime"},
            {"web_view_link", "webViewLink"}}}) {
    if (std::string value = string_member(file, member); !value.empty()) {
      document.metadata.emplace(key, core::Json(std::move(value)));
    }
  }
  std::string parents = joined_strings(member(file, "parents"), ",", std::nullopt, LeadingEmpty::kDropped);
  if (!parents.empty()) document.metadata.emplace("parents", core::Json(std::move(parents)));
  document.metadata.emplace("source", core::Json(source));
  return document;
}

}  // namespace

// The comparison is exact, so a type with parameters, such as "text/plain; charset=utf-8", does
// not match, and neither does a text type outside the list, such as text/xml.
bool is_text_mime(std::string_view mime_type) {
  static constexpr std::array<std::string_view, 7> kTextTypes = {
      "text/plain", "text/markdown", "text/csv", "text/tab-separated-values", "text/html", "application/json",
      "application/x-ndjson"};
  return std::find(kTextTypes.begin(), kTextTypes.end(), mime_type) != kTextTypes.end();
}

// Joins the folder clause and the caller's query with "and"; nullopt, when neither is set, makes
// list send no q parameter. The trashed filter belongs to the folder clause, so a query on its own
// is not narrowed by it.
std::optional<std::string> drive_search_expression(const GoogleDriveSettings& settings) {
  std::vector<std::string> clauses;
  if (settings.folder_id) {
    clauses.push_back(fmt::format("{} in parents and trashed = false", drive_quoted_literal(*settings.folder_id)));
  }
  // The parentheses keep an "or" in the query inside the folder limit. With folder F1 and the
  // query "starred = true or name = 'x'" the second half would otherwise match files anywhere.
  if (settings.query) clauses.push_back(fmt::format("({})", *settings.query));
  if (clauses.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(clauses, " and "));
}

Documents GoogleDriveLoader::load() const {
  const DriveSession session(settings_);
  const std::optional<std::string> search = drive_search_expression(settings_);
  service::Pager guard(kDriveTarget, service::kCursorPaging);
  Documents documents;
  std::optional<std::string> page_token;
  for (;;) {
    const core::Json page = session.list(search, page_token);
    const std::string* next = json_string(page, "nextPageToken");
    std::optional<std::string> next_token;
    // An empty token counts as no further page. The copy is needed because `next` points into
    // `page`, which is gone by the next request.
    if (next != nullptr && !next->empty()) next_token = *next;
    if (const core::Json* files = service::json_array(page, "files")) {
      for (const core::Json& file : *files) {
        const std::string* id = json_string(file, "id");
        if (id == nullptr) continue;
        // The encoded id is used only in URLs; warnings, metadata and the document id take the id
        // as listed.
        const std::optional<std::string> encoded_id = encoded_segment(*id);
        if (!encoded_id) {
          TARNWICK_WARN(kDriveTarget, "listed file id \".\" or \"..\"; skipping", {"file_id", *id});
          continue;
        }
        const std::string mime = string_member(file, "mimeType");
        // An empty mime_types list wants every type. An unwanted file is not fetched and goes on
        // with `text` unset.
        const bool is_wanted = settings_.mime_types.empty() ||
                               std::find(settings_.mime_types.begin(), settings_.mime_types.end(), mime) !=
                                   settings_.mime_types.end();
        std::optional<std::string> text;
        if (is_wanted && (!drive_export_type(mime).empty() || is_text_mime(mime))) {
          text = session.text(*id, *encoded_id, mime);
          // A file that was too large is dropped here, even when include_binaries is set.
          if (!text) continue;
        }
        // With include_binaries a file whose text was not fetched still gives a document, made of
        // its name and metadata.
        if (!text && !settings_.include_binaries) continue;
        documents.push_back(drive_document(file, *id, text));
        // Returning from inside the page saves the body requests for the files that remain on it.
        if (settings_.max_files && documents.size() >= *settings_.max_files) return documents;
      }
    }
    // The last page has no token and returns without asking the guard. When the guard refuses a
    // token, the documents gathered so far are returned as the result.
    if (!next_token || !guard.admit(*next_token)) return documents;
    page_token = std::move(next_token);
  }
}

}  // namespace tarnwick::loaders::services
