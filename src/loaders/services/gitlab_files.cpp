/*
 * Loads the files of a GitLab project at one ref as documents. The whole tree is listed first,
 * page by page and with repeated paths removed. Its blobs are then filtered by path and extension
 * and fetched one at a time. The size limit is applied to the file's own answer, because the
 * listing step reads no size. A file that cannot be used is skipped, and the load ends when the
 * blobs run out or the file limit is reached.
 */
#include <unordered_set>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "repository_filters.hpp"
#include "forge_api.hpp"
#include "service_client.hpp"
#include "tarnwick/loaders/services/repository_files.hpp"
#include "tarnwick/service/json_members.hpp"
#include "tarnwick/service/pager.hpp"
#include "tarnwick/service/redaction.hpp"
#include "tarnwick/trace/trace.hpp"

namespace tarnwick::loaders::services {

namespace {

constexpr const char kGitLabFilesTarget[] = "tarnwick_loaders::gitlab_files";
// Sent as per_page and compared with the length of each page, so both must be the same number or
// the end of the listing is misjudged.
constexpr std::size_t kGitLabTreePageSize = 100;

// One load's requests: tree pages go through one client and files through the other. The settings
// are held by reference and must outlive the session.
class GitLabFilesSession {
 public:
  explicit GitLabFilesSession(const GitLabFilesSettings& settings)
      : settings_(settings),
        project_url_(fmt::format("{}/projects/{}", service::without_trailing_slashes(settings.base_url),
                                 gitlab_project_segment(settings.project))),
        ref_(configured_segments(settings.git_ref, "gitlab", "git_ref")),
        clients_(repository_files::make_clients(settings.timeout, settings.base_url, std::string(kGitlabUserAgent),
                                                 settings.max_file_size_bytes, settings.token)) {}

  // The elements of tree page `page` (counted from 1).
  core::Json tree_page(std::uint64_t page) const {
    const http::Reply reply = get_reply(
        clients_.tree,
        fmt::format("{}/repository/tree?ref={}&recursive=true&per_page={}&page={}", project_url_, ref_,
                    kGitLabTreePageSize, page),
        headers());
    // Comes before the parsing, so a refused request is reported by its status and not as a
    // malformed listing.
    if (!service::is_success(reply.status)) clients_.tree.fail_status(reply, refused_call("gitlab tree "));
    core::Json elements = read_json(reply);
    // A JSON object also has a size and can be looped over, so without this test its members would
    // be taken for tree entries.
    if (!elements.is_array()) throw_decoding("expected a JSON array of tree entries");
    return elements;
  }

  // The files API names a file by its whole path as one segment.
  std::optional<core::Json> file(const std::string& path, const std::string& encoded_path) const {
    return repository_files::fetch_file(clients_.files,
                                        fmt::format("{}/repository/files/{}?ref={}", project_url_, encoded_path, ref_),
                                        headers(), kGitLabFilesTarget, path, "gitlab file");
  }

 private:
  // Built anew for each request from the settings, which also choose between the private token and
  // the bearer form.
  std::vector<http::Header> headers() const { return {gitlab_auth_header(settings_.token, settings_.oauth)}; }

  const GitLabFilesSettings& settings_;
  std::string project_url_;
  std::string ref_;
  repository_files::RepositoryClients clients_;
};

// The blobs of the whole tree, in listing order. The service stops serving
// large trees silently after ten pages on some instances and keeps serving on
// others: pages are followed until one comes back short, up to the page cap.
// A page that lists no path not seen before (an instance that ignores the
// page asked for) ends the listing.
constexpr service::PagingCount kTreePaging{0, "tree paging stopped at the page cap; files past it are not loaded",
                                           "paging repeated a cursor; stopping"};

// A tree of 250 entries takes three requests: 100, 100 and 50, where the short page ends it. With
// exactly 200 entries, a third, empty page is needed to show the end.
std::vector<core::Json> list_gitlab_blobs(const GitLabFilesSession& session) {
  std::vector<core::Json> blobs;
  service::Pager pager(kGitLabFilesTarget, kTreePaging);
  std::unordered_set<std::string> seen_paths;
  // Pages count from 1, and the pager is asked before each request, so the cap stops the loop
  // before another page is fetched.
  for (std::uint64_t page = 1; pager.may_request(); ++page) {
    core::Json elements = session.tree_page(page);
    // Counts what the service sent, directories and repeats included. A full page with just 30
    // blobs is still full and must be followed by the next.
    const std::size_t count = elements.size();
    std::size_t new_paths = 0;
    for (core::Json& element : elements) {
      const std::string* path = service::json_string(element, "path");
      // The insert fails for a path already in the set. An entry without a path cannot be
      // compared, so it is counted as new.
      if (path != nullptr && !seen_paths.insert(*path).second) continue;  // listed before: loaded once
      ++new_paths;
      const std::string* type = service::json_string(element, "type");
      // The element is moved out, which leaves the path and type pointers unfit for use; neither
      // is read after this.
      if (type != nullptr && *type == "blob") blobs.push_back(std::move(element));
    }
    // Tested before the pager hears of the page, so a short last page ends the listing normally
    // even if it holds nothing new.
    if (count < kGitLabTreePageSize) break;
    if (!pager.added_items(new_paths)) break;
  }
  return blobs;
}

// Gives nullopt, and so skips the file, when the path or content is missing, the size is over the
// limit, or file_text yields no text.
std::optional<core::Document> gitlab_file_document(const GitLabFilesSettings& settings, const core::Json& answer) {
  const std::string* path = service::json_string(answer, "file_path");
  if (path == nullptr) return std::nullopt;
  const std::optional<std::uint64_t> size = non_negative_integer(answer, "size");
  // A file exactly at the limit is kept. An answer without a usable size passes and is recorded
  // with size 0 below.
  if (size && *size > settings.max_file_size_bytes) return std::nullopt;
  const std::string* content = service::json_string(answer, "content");
  if (content == nullptr) return std::nullopt;
  std::optional<std::string> text =
      repository_files::file_text(*content, service::json_string(answer, "encoding"));
  if (!text) return std::nullopt;
  core::Document document;
  document.content = std::move(*text);
  // For project "group/app", path "src/a.cpp" and ref "main", the id is "group/app:src/a.cpp" and
  // the source is "gitlab:group/app/src/a.cpp@main".
  document.id = fmt::format("{}:{}", settings.project, *path);
  document.metadata.emplace("path", core::Json(*path));
  document.metadata.emplace("ref", core::Json(settings.git_ref));
  document.metadata.emplace("blob_id", core::Json(string_member(answer, "blob_id")));
  document.metadata.emplace("size", core::Json(size.value_or(0)));
  // Stored only when the answer names a commit, so a reader must allow for the entry being absent.
  if (std::string commit = string_member(answer, "last_commit_id"); !commit.empty()) {
    document.metadata.emplace("last_commit_id", core::Json(std::move(commit)));
  }
  document.metadata.emplace("source",
                            core::Json(fmt::format("gitlab:{}/{}@{}", settings.project, *path, settings.git_ref)));
  return document;
}

}  // namespace

Documents GitLabFilesLoader::load() const {
  const GitLabFilesSession session(settings_);
  // The listing is complete before the first file is fetched, so max_files saves file requests but
  // no tree pages.
  const std::vector<core::Json> blobs = list_gitlab_blobs(session);
  Documents documents;
  for (const core::Json& blob : blobs) {
    const std::string* path = service::json_string(blob, "path");
    // The null test must stay first, as the other two read through the pointer and the listing can
    // hold a blob without a path. An excluded path is dropped whatever its extension.
    if (path == nullptr || repository_files::is_excluded(*path, settings_.exclude_paths) ||
        !repository_files::has_wanted_extension(*path, settings_.extensions)) {
      continue;
    }
    // The path is encoded whole, slashes included, because it must fill a single place in the URL.
    const std::optional<std::string> encoded_path = encoded_segment(*path);
    if (!encoded_path) {
      TARNWICK_WARN(kGitLabFilesTarget, "tree path \".\" or \"..\"; skipping", {"path", *path});
      continue;
    }
    const std::optional<core::Json> answer = session.file(*path, *encoded_path);
    // A file without an answer is passed over and does not count towards the limit.
    if (!answer) continue;
    std::optional<core::Document> document = gitlab_file_document(settings_, *answer);
    if (!document) continue;
    documents.push_back(std::move(*document));
    // Compared after the document is added, so a limit of 0 still gives one document.
    if (settings_.max_files && documents.size() >= *settings_.max_files) return documents;
  }
  return documents;
}

}  // namespace tarnwick::loaders::services
