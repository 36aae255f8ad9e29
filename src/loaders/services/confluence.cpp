/*
 * Loads Confluence pages over the REST API and turns their stored HTML into text documents.
 * ConfluenceLoader::load opens one session and follows the configured source: a list of page ids
 * is fetched page by page, while a space is read through an offset-paged listing. Both ways end in
 * confluence_page_to_document, which decides whether a page has enough to become a document. The
 * space path gathers the JSON of its pages first and converts it only after paging has ended.
 */
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "forge_api.hpp"
#include "service_client.hpp"
#include "tarnwick/html/text.hpp"
#include "tarnwick/loaders/services/atlassian.hpp"

namespace tarnwick::loaders::services {

namespace {

constexpr const char kConfluenceTarget[] = "tarnwick_loaders::confluence";
// The number of pages asked for per listing. A reply may hold fewer, so load_space advances by
// what the reply reports and not by this constant.
constexpr std::uint64_t kListingSize = 100;

// Builds the URLs and sends the authorised requests of one load. It keeps a reference to the
// settings, which must outlive it. The auth header is used twice: as the Authorization value and
// as an entry in the client's list of secrets.
class ConfluenceSession {
 public:
  explicit ConfluenceSession(const ConfluenceSettings& settings)
      : settings_(settings),
        client_(ServiceClientOptions{.base_url = settings.base_url,
                                     .timeout = settings.timeout,
                                     .user_agent = {},
                                     .secrets = {settings.auth_header}}),
        content_url_(fmt::format("{}/wiki/rest/api/content", service::without_trailing_slashes(settings.base_url))) {}

  // The space is expanded here, unlike in listing, because load_pages learns the space key only
  // from the reply.
  core::Json page(const std::string& page_id) const {
    return client_.fetch_json(
        request(fmt::format("{}/{}?expand=body.storage,version,space", content_url_,
                            path_segment(page_id, "confluence page id"))),
        fmt::format("confluence page {}", page_id), FailureWording::kRest);
  }

  core::Json listing(const std::string& space_key, std::uint64_t start) const {
    return client_.fetch_json(
        request(fmt::format("{}?spaceKey={}&type=page&expand=body.storage,version&limit={}&start={}", content_url_,
                            query_value(space_key), kListingSize, start)),
        "confluence content", FailureWording::kRest);
  }

 private:
  http::Request request(std::string url) const {
    return get_request(std::move(url), {{"Authorization", settings_.auth_header, true}});
  }

  const ConfluenceSettings& settings_;
  ServiceClient client_;
  std::string content_url_;
};

Documents load_pages(const ConfluenceSession& session, const ConfluencePages& pages,
                     std::optional<std::uint64_t> max_pages) {
  Documents documents;
  for (const std::string& page_id : pages.page_ids) {
    // Checked before each fetch and counted in documents, so a page that yields none does not use
    // up the limit, and a limit of 0 sends no request.
    if (max_pages && documents.size() >= *max_pages) break;
    const core::Json page = session.page(page_id);
    if (std::optional<core::Document> document = confluence_page_to_document(page, nested_string(page, "space", "key"))) {
      documents.push_back(std::move(*document));
    }
  }
  return documents;
}

// Pages by offset until the limit is reached, the service names no next page, a step would be zero
// or the guard refuses. Whatever was gathered by then is still converted and returned.
Documents load_space(const ConfluenceSession& session, const ConfluenceSpace& space,
                     std::optional<std::uint64_t> max_pages) {
  std::vector<core::Json> page_objects;
  service::Pager guard(kConfluenceTarget);
  std::unordered_set<std::string> seen_ids;
  std::uint64_t start = 0;
  bool is_full = false;
  while (!is_full && guard.may_request()) {
    core::Json listing = session.listing(space.space_key, start);
    core::Json* results = listing.is_object() && listing.contains("results") ? &listing["results"] : nullptr;
    // A reply without a "results" array counts as an empty listing, not as an error.
    const std::size_t result_count = results != nullptr && results->is_array() ? results->size() : 0;
    std::size_t new_pages = 0;
    for (std::size_t index = 0; index < result_count; ++index) {
      core::Json& page = (*results)[index];
      // The set only measures progress for the guard; a repeated page is still kept below.
      // Elements that are not objects share the empty id, so together they count as new at most
      // once.
      if (seen_ids.insert(page.is_object() ? string_member(page, "id") : std::string()).second) ++new_pages;
      page_objects.push_back(std::move(page));
      // The limit counts listed pages, before conversion. With max_pages at 120 and full listings
      // of 100, the second listing stops after its 20th element.
      if (max_pages && page_objects.size() >= *max_pages) {
        is_full = true;
        break;
      }
    }
    if (is_full) break;
    const std::optional<std::int64_t> size = int64_member(listing, "size");
    // The reported size wins over the counted results: sizes of 25 and 25 move start from 0 to 25
    // to 50. A missing or negative size falls back to the count.
    const std::uint64_t step = size && *size >= 0 ? static_cast<std::uint64_t>(*size) : result_count;
    const core::Json* links = member(listing, "_links");
    const bool has_next = links != nullptr && member(*links, "next") != nullptr && member(*links, "next")->is_string();
    // A step of 0 would ask for the same offset again, so it ends the paging even when a next link
    // is present.
    if (!has_next || step == 0) break;
    // The guard is told how many ids were new in this listing, and its refusal ends the paging
    // without an exception.
    if (!guard.added_items(new_pages)) break;
    start += step;
  }
  Documents documents;
  for (const core::Json& page : page_objects) {
    if (std::optional<core::Document> document = confluence_page_to_document(page, space.space_key)) {
      documents.push_back(std::move(*document));
    }
  }
  return documents;
}

}  // namespace

// Returns nullopt for a page without a string id or without storage markup, and callers drop it
// silently. The title and version are optional and left out of the metadata when absent, while
// space_key is written even when empty. Page 42 of space DOC gets the source "confluence:DOC:42".
std::optional<core::Document> confluence_page_to_document(const core::Json& page, std::string_view space_key) {
  const core::Json* id = member(page, "id");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  const core::Json* body = member(page, "body");
  const core::Json* storage = body != nullptr ? member(*body, "storage") : nullptr;
  const std::string html = storage != nullptr ? string_member(*storage, "value") : std::string();
  if (html.empty()) return std::nullopt;
  const std::string& page_id = id->get_ref<const std::string&>();
  core::Document document;
  // References are decoded after the tags are gone, so "&lt;p&gt;" stays text.
  document.content = html::decode_html_entities(html::html_to_text(html, true));
  document.id = page_id;
  document.metadata.emplace("page_id", core::Json(page_id));
  if (std::string title = string_member(page, "title"); !title.empty()) {
    document.metadata.emplace("title", core::Json(std::move(title)));
  }
  document.metadata.emplace("space_key", core::Json(std::string(space_key)));
  if (const core::Json* version = member(page, "version")) {
    // A version number that is negative or not an integer is left out; the page itself is kept.
    if (const std::optional<std::int64_t> number = int64_member(*version, "number"); number && *number >= 0) {
      document.metadata.emplace("version", core::Json(*number));
    }
  }
  document.metadata.emplace("source", core::Json(fmt::format("confluence:{}:{}", space_key, page_id)));
  return document;
}

Documents ConfluenceLoader::load() const {
  const ConfluenceSession session(settings_);
  if (const auto* pages = std::get_if<ConfluencePages>(&settings_.source)) {
    return load_pages(session, *pages, settings_.max_pages);
  }
  // std::get throws unless the source holds a ConfluenceSpace, so a further kind of source needs
  // its own branch above.
  return load_space(session, std::get<ConfluenceSpace>(settings_.source), settings_.max_pages);
}

}  // namespace tarnwick::loaders::services
