/*
 * Loads the files of a GitHub repository at one ref as documents. One recursive request lists the
 * tree, its entries are filtered by type, path, size and extension, and the contents of those left
 * are fetched one by one. Filtering first spares a request for each unwanted file. A file that
 * cannot be used is skipped and the load goes on, until the entries run out or the file limit is
 * reached.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "repository_filters.hpp"
#include "forge_api.hpp"
#include "service_client.hpp"
#include "tarnwick/loaders/services/repository_files.hpp"
#include "tarnwick/service/json_members.hpp"
#include "tarnwick/service/redaction.hpp"
#include "tarnwick/trace/trace.hpp"

namespace tarnwick::loaders::services {

namespace {

constexpr const char kGithubFilesTarget[] = "tarnwick_loaders::github_files";

// One load's requests: the configured names encoded once, two clients (the
// tree listing keeps the client's general bound; file replies are bounded
// by the largest file wanted).
class GithubFilesSession {
 public:
  // The settings are held by reference for the headers of later requests and must outlive the
  // session. The names and the ref are encoded here once, before a request is made.
  explicit GithubFilesSession(const GithubFilesSettings& settings)
      : settings_(settings),
        repository_url_(fmt::format("{}/repos/{}/{}", service::without_trailing_slashes(settings.base_url),
                                    configured_segments(settings.owner, "github", "owner"),
                                    configured_segments(settings.repo, "github", "repo"))),
        // A branch name may hold a slash ("release/1.0"): the trees API takes
        // the whole ref as one segment, and the contents API as a query value.
        tree_ref_(ref_segment(settings.ref)),
        query_ref_(query_value(settings.ref)),
        clients_(repository_files::make_clients(settings.timeout, settings.base_url, std::string(kGithubUserAgent),
                                                 settings.max_file_size_bytes, settings.token)) {}

  // The recursive flag makes the service list subdirectories in the same reply, so there is no
  // paging here.
  core::Json tree() const {
    const http::Reply reply = get_reply(
        clients_.tree, fmt::format("{}/git/trees/{}?recursive=1", repository_url_, tree_ref_), headers());
    // The status is checked before the body is parsed, so an error reply is reported as a failed
    // call and not read as a tree.
    if (!service::is_success(reply.status)) clients_.tree.fail_status(reply, refused_call("github tree "));
    return read_json(reply);
  }

  // The answer of the contents API for `path`, or nullopt for a file passed
  // over before its answer is read (404, an oversized reply).
  std::optional<core::Json> contents(const std::string& path, const std::string& encoded_path) const {
    // The encoded path goes into the URL, while the plain one is handed along beside it.
    return repository_files::fetch_file(clients_.files,
                                        fmt::format("{}/contents/{}?ref={}", repository_url_, encoded_path, query_ref_),
                                        headers(), kGithubFilesTarget, path, "github contents");
  }

 private:
  std::vector<http::Header> headers() const { return github_headers(settings_.token); }

  const GithubFilesSettings& settings_;
  // One segment; a ref with a "." or ".." segment is refused all the same.
  static std::string ref_segment(const std::string& ref) {
    // Called for its check alone, and the result is dropped. Encoded as one segment, a ref like
    // "a/../b" is not itself "..", so the next call would not notice the part in the middle.
    configured_segments(ref, "github", "ref");
    return configured_segment(ref, "github", "ref");
  }

  std::string repository_url_;
  std::string tree_ref_;
  std::string query_ref_;
  repository_files::RepositoryClients clients_;
};

// The entry must have a string "path": the const lookup is undefined for a missing key, and
// get_ref throws for another type. The load checks this before it calls.
bool is_wanted_tree_entry(const GithubFilesSettings& settings, const core::Json& entry) {
  const std::string& path = entry["path"].get_ref<const std::string&>();
  if (repository_files::is_excluded(path, settings.exclude_paths)) return false;
  // An entry without a usable size passes this test. A file exactly at the limit is kept: with a
  // limit of 1000, 1000 passes and 1001 does not.
  if (const auto size = non_negative_integer(entry, "size");
      size && *size > settings.max_file_size_bytes) {
    return false;
  }
  return repository_files::has_wanted_extension(path, settings.extensions);
}

// Gives nullopt when the path or content is not there as a string, or when file_text yields no
// text. The caller then skips the file.
std::optional<core::Document> github_file_document(const GithubFilesSettings& settings, const core::Json& answer) {
  const std::string* path = service::json_string(answer, "path");
  if (path == nullptr) return std::nullopt;
  const std::string* content = service::json_string(answer, "content");
  if (content == nullptr) return std::nullopt;
  std::optional<std::string> text =
      repository_files::file_text(*content, service::json_string(answer, "encoding"));
  if (!text) return std::nullopt;
  core::Document document;
  document.content = std::move(*text);
  // For owner "acme", repo "app", path "src/a.cpp" and ref "main", the id is "acme/app:src/a.cpp"
  // and the source is "github:acme/app/src/a.cpp@main". The ref is in the source but not in the
  // id, so two refs of one file share an id.
  document.id = fmt::format("{}/{}:{}", settings.owner, settings.repo, *path);
  document.metadata.emplace("path", core::Json(*path));
  document.metadata.emplace("ref", core::Json(settings.ref));
  document.metadata.emplace("sha", core::Json(string_member(answer, "sha")));
  // A size that is missing or unusable is recorded as 0, so 0 does not prove an empty file.
  document.metadata.emplace("size", core::Json(non_negative_integer(answer, "size").value_or(0)));
  if (std::string html_url = string_member(answer, "html_url"); !html_url.empty()) {
    document.metadata.emplace("html_url", core::Json(std::move(html_url)));
  }
  document.metadata.emplace(
      "source", core::Json(fmt::format("github:{}/{}/{}@{}", settings.owner, settings.repo, *path, settings.ref)));
  return document;
}

}  // namespace

Documents GithubFilesLoader::load() const {
  const GithubFilesSession session(settings_);
  const core::Json tree = session.tree();
  Documents documents;
  const core::Json* entries = service::json_array(tree, "tree");
  // A reply without a "tree" array gives an empty result and not an error.
  if (entries == nullptr) return documents;
  // The type is tested before get, which throws on a value that is not a boolean. A truncated
  // listing is still loaded as far as it goes.
  if (const core::Json* truncated = service::json_member(tree, "truncated");
      truncated != nullptr && truncated->is_boolean() && truncated->get<bool>()) {
    TARNWICK_WARN(kGithubFilesTarget, "the service truncated the tree listing; files past it are not loaded",
                  {"entries", entries->size()});
  }
  for (const core::Json& entry : *entries) {
    const std::string* type = service::json_string(entry, "type");
    // Directories and submodules are listed beside files under other types; only blobs have
    // contents to load. The path test also meets what is_wanted_tree_entry requires.
    if (type == nullptr || *type != "blob" || service::json_string(entry, "path") == nullptr) continue;
    if (!is_wanted_tree_entry(settings_, entry)) continue;
    // Refers into the tree, which stays alive and unchanged for the whole loop.
    const std::string& path = entry["path"].get_ref<const std::string&>();
    const std::optional<std::string> encoded_path = encoded_segments(path);
    if (!encoded_path) {
      TARNWICK_WARN(kGithubFilesTarget, "tree path with a \".\" or \"..\" segment; skipping", {"path", path});
      // One unusable path costs that file and not the load.
      continue;
    }
    const std::optional<core::Json> answer = session.contents(path, *encoded_path);
    if (!answer) continue;
    std::optional<core::Document> document = github_file_document(settings_, *answer);
    if (!document) continue;
    documents.push_back(std::move(*document));
    // Tested after a document is added, so skipped files do not use up the limit, and a limit of 0
    // still yields one document.
    if (settings_.max_files && documents.size() >= *settings_.max_files) return documents;
  }
  return documents;
}

}  // namespace tarnwick::loaders::services
