/*
 * Loads the issues of one GitLab project as documents, with their notes on request. The load walks
 * pages of issues through a Pager; for each one it tests the limit, fetches the notes if they are
 * wanted, and builds the document from both replies. System notes are left out of the text. The
 * session holds the client, the encoded project path and the translated state for the length of
 * one load.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "forge_api.hpp"
#include "service_client.hpp"
#include "service_replies.hpp"
#include "tarnwick/loaders/services/issue_trackers.hpp"

namespace tarnwick::loaders::services {

namespace {

constexpr const char kGitlabTarget[] = "tarnwick_loaders::gitlab";
// Serves as the page size asked for, as the pager's measure of a full page and as the mark at
// which notes may be cut off, so these uses stay in step.
constexpr std::size_t kGitlabPageSize = 100;

// Only a boolean true counts. A note whose "system" member is missing or of another type is kept
// as a user's note.
bool is_system_note(const core::Json& note) {
  const core::Json* system = member(note, "system");
  return system != nullptr && system->is_boolean() && system->get<bool>();
}

// One load's requests. It refers to the settings and does not copy them, so they must outlive it.
class GitlabSession {
 public:
  // GitLab calls the state "opened", so "open" is translated to it; other values, such as
  // "closed", go through unchanged. The project may be given as an id, a path or an encoded path.
  explicit GitlabSession(const GitLabIssuesSettings& settings)
      : settings_(settings),
        client_(ServiceClientOptions{.base_url = settings.base_url,
                                     .timeout = settings.timeout,
                                     .user_agent = std::string(kGitlabUserAgent),
                                     .secrets = {settings.token}}),
        project_path_(fmt::format("{}/projects/{}", service::without_trailing_slashes(settings.base_url),
                                  gitlab_project_segment(settings.project))),
        state_(settings.state == "open" ? std::string("opened") : settings.state) {}

  // Takes the translated state_ and not the configured one, which may still be "open".
  core::Json issue_page(std::uint32_t page) const {
    std::string url = fmt::format("{}/issues?state={}&per_page={}&page={}", project_path_, query_value(state_),
                                  kGitlabPageSize, page);
    if (!settings_.labels.empty()) url += "&labels=" + encoded_list(settings_.labels);
    return fetch_array(client_, request(std::move(url)), "gitlab issues");
  }

  // Asks for one page without a page number, so at most 100 notes are requested for an issue.
  core::Json notes(std::int64_t iid) const {
    return fetch_array(client_, request(fmt::format("{}/issues/{}/notes?per_page={}", project_path_, iid, kGitlabPageSize)),
                       "gitlab notes");
  }

 private:
  http::Request request(std::string url) const {
    return get_request(std::move(url), {gitlab_auth_header(settings_.token, settings_.oauth)});
  }

  const GitLabIssuesSettings& settings_;
  ServiceClient client_;
  std::string project_path_;
  std::string state_;
};

// The heading is written at the first note that is not a system note, so an issue with system
// notes alone has no notes section.
std::string gitlab_issue_content(const core::Json& issue, const core::Json& notes) {
  const std::string title = string_member(issue, "title");
  std::string content;
  if (!title.empty()) content = fmt::format("# {}\n\n", title);
  content += string_member(issue, "description");
  bool has_kept_note = false;
  for (const core::Json& note : notes) {
    if (is_system_note(note)) continue;
    if (!has_kept_note) content += "\n\n--- notes ---\n";
    // Set before the body is looked at, so a kept note with an empty body still brings the heading
    // but adds no line of its own.
    has_kept_note = true;
    const std::string body = string_member(note, "body");
    if (!body.empty()) content += fmt::format("\n[@{}]: {}\n", nested_string(note, "author", "username"), body);
  }
  return content;
}

}  // namespace

// The id and source use the project as configured: "group/app" gives "group/app#7", while
// "group%2Fapp" gives "group%2Fapp#7", although both reach the same project.
std::optional<core::Document> gitlab_issue_document(const GitLabIssuesSettings& settings, const core::Json& issue,
                                                    const core::Json& notes) {
  const std::optional<std::int64_t> iid = issue.is_object() ? int64_member(issue, "iid") : std::nullopt;
  if (!iid) return std::nullopt;
  core::Document document;
  document.content = gitlab_issue_content(issue, notes);
  document.id = fmt::format("{}#{}", settings.project, *iid);
  document.metadata.emplace("iid", core::Json(*iid));
  document.metadata.emplace("title", core::Json(string_member(issue, "title")));
  document.metadata.emplace("state", core::Json(string_member(issue, "state")));
  document.metadata.emplace("author", core::Json(nested_string(issue, "author", "username")));
  // GitLab sends labels as plain strings here, so no member name is passed: "bug" and "ui" become
  // "bug,ui".
  if (const core::Json* labels = member(issue, "labels"); labels != nullptr && labels->is_array()) {
    document.metadata.emplace("labels", core::Json(joined_strings(labels, ",")));
  }
  copy_string_members(document, issue, {"created_at", "updated_at", "web_url"});
  document.metadata.emplace("source", core::Json(fmt::format("gitlab:{}#{}", settings.project, *iid)));
  return document;
}

Documents GitLabIssuesLoader::load() const {
  const GitlabSession session(settings_);
  Documents documents;
  service::Pager guard(kGitlabTarget);
  walk_numbered_pages(guard, kGitlabPageSize, [&](std::uint32_t page) { return session.issue_page(page); },
                      [&](const core::Json& issue) {
                        // The limit is tested before each element, so a limit reached at
                        // the end of a full page still asks for the next one.
                        if (settings_.max_issues && documents.size() >= *settings_.max_issues) {
                          // The element in hand is dropped before its notes are requested. A limit
                          // of 0 therefore yields no documents, though the first page has been
                          // fetched by then.
                          return PageElement{.key = std::nullopt, .is_last = true};
                        }
                        const std::optional<std::int64_t> iid =
                            issue.is_object() ? int64_member(issue, "iid") : std::nullopt;
                        // A missing iid becomes 0, and the test below then makes no notes request
                        // for it or for a negative one. The document is still built from the
                        // issue's own iid.
                        const std::int64_t positive_iid = iid.value_or(0);
                        core::Json notes = core::Json::array();
                        if (settings_.include_notes && positive_iid > 0) {
                          notes = session.notes(positive_iid);
                          // The reply's size is all there is to go by, so exactly 100 notes also
                          // bring the warning, even if there are no more.
                          if (notes.size() >= kGitlabPageSize) {
                            warn_truncated(kGitlabTarget, "notes", fmt::format("{}#{}", settings_.project, positive_iid));
                          }
                        }
                        std::optional<core::Document> document = gitlab_issue_document(settings_, issue, notes);
                        // An element that is not an object or has no iid adds nothing and does not
                        // count towards the limit.
                        if (!document) return PageElement{};
                        documents.push_back(std::move(*document));
                        // The iid is the key by which the pager can tell a page of issues it has
                        // already seen.
                        return PageElement{.key = iid, .is_last = false};
                      });
  return documents;
}

}  // namespace tarnwick::loaders::services
