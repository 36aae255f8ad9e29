// The readers of the issue trackers' and Confluence's replies: any JSON value
// the reader accepts, read as a page of GitHub, GitLab, Linear and Jira issues
// and of Confluence pages, each element also as its own comments or notes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "service_replies.hpp"
#include "tarnwick/core/json.hpp"
#include "tarnwick/loaders/services/atlassian.hpp"

namespace loaders = tarnwick::loaders::services;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarnwick::core::Json reply;
  try {
    reply = tarnwick::core::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const tarnwick::core::JsonError&) {
    return 0;
  }
  static const loaders::GithubIssuesSettings kGithub = [] {
    loaders::GithubIssuesSettings settings;
    settings.owner = "o";
    settings.repo = "r";
    return settings;
  }();
  static const loaders::GitLabIssuesSettings kGitlab = [] {
    loaders::GitLabIssuesSettings settings;
    settings.project = "p";
    return settings;
  }();
  const tarnwick::core::Json elements = reply.is_array() ? reply : tarnwick::core::Json::array({reply});
  const tarnwick::core::Json no_comments = tarnwick::core::Json::array();
  for (const tarnwick::core::Json& element : elements) {
    const tarnwick::core::Json& comments = element.is_array() ? element : no_comments;
    (void)loaders::github_issue_document(kGithub, element, comments);
    (void)loaders::gitlab_issue_document(kGitlab, element, comments);
    (void)loaders::linear_issue_document(element);
    (void)loaders::jira_issue_document(element, "https://jira.test");
    (void)loaders::confluence_page_to_document(element, "KEY");
  }
  return 0;
}
