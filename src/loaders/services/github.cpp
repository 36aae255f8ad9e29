/*
 * Loads the issues of one GitHub repository as documents, with their comments on request. The load
 * walks pages of issues through a Pager, and for each issue it first gets the comments, then
 * builds the document from both replies. Elements that give no document are passed over and do not
 * count towards the limit. The session holds the client and the encoded repository path for the
 * length of one load.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "forge_api.hpp"
#include "service_client.hpp"
#include "service_replies.hpp"
#include "tarnwick/loaders/services/issue_trackers.hpp"

namespace tarnwick::loaders::services {

namespace {

constexpr const char kGithubTarget[] = "tarnwick_loaders::github";
// Used both in the request and as the pager's measure of a full page. The two must agree: asking
// for 50 while expecting 100 would make a full first page look short and end the load.
constexpr std::size_t kGithubPageSize = 100;

// One load's requests: the client, the base and the encoded path pieces.
class GithubSession {
 public:
  // The settings are kept by reference and read again for each request, so they must outlive the
  // session. Trailing slashes are dropped from the base so that the joined path has no double
  // slash.
  explicit GithubSession(const GithubIssuesSettings& settings)
      : settings_(settings),
        client_(ServiceClientOptions{.base_url = settings.base_url,
                                     .timeout = settings.timeout,
                                     .user_agent = std::string(kGithubUserAgent),
                                     .secrets = {settings.token}}),
        repository_path_(fmt::format("{}/repos/{}/{}", service::without_trailing_slashes(settings.base_url),
                                     path_segment(settings.owner, "github owner"),
                                     path_segment(settings.repo, "github repo"))) {}

  core::Json issue_page(std::uint32_t page) const {
    std::string url = fmt::format("{}/issues?state={}&per_page={}&page={}", repository_path_,
                                  query_value(settings_.state), kGithubPageSize, page);
    // Added only when labels are configured, so an empty list sends no label filter at all.
    if (!settings_.labels.empty()) url += "&labels=" + encoded_list(settings_.labels);
    return fetch_array(client_, get_request(std::move(url), github_headers(settings_.token)), "github issues");
  }

  // Asks for a single page without a page number, so an issue with more than 100 comments gives
  // just the first 100. comments_of warns about that case.
  core::Json comments(std::int64_t number) const {
    return fetch_array(client_,
                       get_request(fmt::format("{}/issues/{}/comments?per_page={}", repository_path_, number,
                                               kGithubPageSize),
                                   github_headers(settings_.token)),
                       "github comments");
  }

  const GithubIssuesSettings& settings() const { return settings_; }

 private:
  const GithubIssuesSettings& settings_;
  ServiceClient client_;
  std::string repository_path_;
};

// Title "Crash", body "It fails" and a comment "Same" by ann give "# Crash\n\nIt fails\n\n---
// comments ---\n\n[@ann]: Same\n". Without a title the text starts at the body.
std::string github_issue_content(const core::Json& issue, const core::Json& comments) {
  const std::string title = string_member(issue, "title");
  std::string content;
  if (!title.empty()) content = fmt::format("# {}\n\n", title);
  content += string_member(issue, "body");
  if (!comments.empty()) {
    content += "\n\n--- comments ---\n";
    for (const core::Json& comment : comments) {
      const std::string body = string_member(comment, "body");
      // Skips the comment but not the heading, which is already written once the reply holds an
      // element.
      if (body.empty()) continue;
      content += fmt::format("\n[@{}]: {}\n", nested_string(comment, "user", "login"), body);
    }
  }
  return content;
}

// The first page of an issue's comments, asked for only when the issue
// counts some; empty otherwise.
core::Json comments_of(const GithubSession& session, const core::Json& issue) {
  const GithubIssuesSettings& settings = session.settings();
  if (!settings.include_comments || !issue.is_object()) return core::Json::array();
  // A missing count is taken as 0, which saves a request for an issue that reports no comments.
  const std::int64_t count = int64_member(issue, "comments").value_or(0);
  if (count <= 0) return core::Json::array();
  const std::int64_t number = int64_member(issue, "number").value_or(0);
  core::Json comments = session.comments(number);
  // Compares the issue's own count and not the size of the reply, so exactly 100 comments give no
  // warning and 101 do.
  if (count > static_cast<std::int64_t>(kGithubPageSize)) {
    warn_truncated(kGithubTarget, "comments", fmt::format("{}/{}#{}", settings.owner, settings.repo, number));
  }
  return comments;
}

}  // namespace

std::optional<core::Document> github_issue_document(const GithubIssuesSettings& settings, const core::Json& issue,
                                                    const core::Json& comments) {
  // The object test comes before the member is read. The number is the one member a document
  // cannot do without, as its id and source are built from it.
  const std::optional<std::int64_t> number = issue.is_object() ? int64_member(issue, "number") : std::nullopt;
  if (!number) return std::nullopt;
  core::Document document;
  document.content = github_issue_content(issue, comments);
  document.id = fmt::format("{}/{}#{}", settings.owner, settings.repo, *number);
  document.metadata.emplace("number", core::Json(*number));
  document.metadata.emplace("title", core::Json(string_member(issue, "title")));
  document.metadata.emplace("state", core::Json(string_member(issue, "state")));
  document.metadata.emplace("user", core::Json(nested_string(issue, "user", "login")));
  // GitHub lists pull requests among the issues and marks them with this member. Its presence is
  // what counts, not its value.
  document.metadata.emplace("is_pull_request", core::Json(issue.contains("pull_request")));
  // GitHub sends labels as objects, so the "name" of each is joined. If the member is not an
  // array, the document has no "labels" entry.
  if (const core::Json* labels = member(issue, "labels"); labels != nullptr && labels->is_array()) {
    document.metadata.emplace("labels", core::Json(joined_strings(labels, ",", "name")));
  }
  copy_string_members(document, issue, {"created_at", "updated_at", "html_url"});
  document.metadata.emplace("source",
                            core::Json(fmt::format("github:{}/{}#{}", settings.owner, settings.repo, *number)));
  return document;
}

Documents GithubIssuesLoader::load() const {
  const GithubSession session(settings_);
  Documents documents;
  service::Pager guard(kGithubTarget);
  walk_numbered_pages(guard, kGithubPageSize, [&](std::uint32_t page) { return session.issue_page(page); },
                      [&](const core::Json& issue) {
                        const core::Json comments = comments_of(session, issue);
                        std::optional<core::Document> document = github_issue_document(settings_, issue, comments);
                        // Returns before anything is appended, so a skipped element leaves the
                        // document count as it was.
                        if (!document) return PageElement{};
                        // Appended before the limit is compared: with max_issues 5, the fifth
                        // document marks its issue as the last.
                        documents.push_back(std::move(*document));
                        // The limit is tested after a document, so 0 still yields one.
                        return PageElement{.key = int64_member(issue, "number"),
                                           .is_last = settings_.max_issues &&
                                                      documents.size() >= *settings_.max_issues};
                      });
  return documents;
}

}  // namespace tarnwick::loaders::services
