// How the service loaders read one element of a reply into a document: the
// readers the loaders page with, apart so that each can be driven by any
// JSON value (the fuzz targets do). Elements come from outside: every reader
// accepts any value and reads a member of the wrong type as absent.
//
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string_view>

#include "tarnwick/core/document.hpp"
#include "tarnwick/core/json.hpp"
#include "tarnwick/loaders/services/issue_trackers.hpp"

namespace tarnwick::loaders::services {

// The document of a GitHub issue-list element and its comments (an array),
// or nullopt when it is no object with a signed 64-bit `number`.
std::optional<core::Document> github_issue_document(const GithubIssuesSettings& settings, const core::Json& issue,
                                                    const core::Json& comments);

// The document of a GitLab issue-list element and its notes (an array), or
// nullopt when it is no object with a signed 64-bit `iid`.
std::optional<core::Document> gitlab_issue_document(const GitLabIssuesSettings& settings, const core::Json& issue,
                                                    const core::Json& notes);

// The document of one element of Linear's `issues.nodes`.
core::Document linear_issue_document(const core::Json& issue);

// The document of one element of a Jira search's `issues`; `base` is the
// site's root without trailing slashes (nor user information).
core::Document jira_issue_document(const core::Json& issue, std::string_view base);

}  // namespace tarnwick::loaders::services
