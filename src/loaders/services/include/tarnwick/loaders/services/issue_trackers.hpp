// The issue-tracker loaders: the issues of a GitHub repository, of a GitLab
// project and of a Linear workspace as documents, one per issue, in the
// order the service lists them.
//
// Each load builds its own client, sends its requests one after another on
// the calling thread and follows no redirect (the token rides on every
// request). Owners, repositories, projects, states and labels are
// percent-encoded, so that no value can add a path segment or a query key,
// and "." or ".." as a segment fails the load. Paging that would not end
// (a page or cursor that repeats or adds nothing new, or more than
// service::kMaxPages pages) stops with a warning event, and so does reading
// only the first page of an issue's comments or notes.
//
// Thread-safety: as every loader (loader.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick/loaders/loader.hpp"

namespace tarnwick::loaders::services {

struct GithubIssuesSettings {
  std::string token;  // sent as a bearer token
  std::string owner;
  std::string repo;
  std::string state = "all";        // "open", "closed" or "all"
  std::vector<std::string> labels;  // empty: no label filter
  std::optional<std::uint64_t> max_issues = 1000;  // tested after each document; none: no limit
  std::string base_url = "https://api.github.com";
  std::chrono::seconds timeout{30};
  bool include_comments = false;  // the first 100 comments of each issue
};

// Issues and pull requests ("{owner}/{repo}#{number}"). Throws LoaderError:
// Http for transport and decoding failures, "github issues {status}: {body}"
// and "github comments {status}: {body}" for refused calls.
class GithubIssuesLoader final {
 public:
  explicit GithubIssuesLoader(GithubIssuesSettings settings) : settings_(std::move(settings)) {}
  Documents load() const;

 private:
  GithubIssuesSettings settings_;
};

struct GitLabIssuesSettings {
  std::string token;
  std::string project;  // a numeric id or a full path, encoded ("group%2Fapp") or not
  std::string base_url = "https://gitlab.com/api/v4";
  std::string state = "all";  // "open" is sent as "opened"
  std::vector<std::string> labels;
  std::optional<std::uint64_t> max_issues = 1000;  // tested before each element; none: no limit
  std::chrono::seconds timeout{30};
  bool include_notes = false;  // the first 100 notes of each issue, system notes left out
  bool oauth = false;          // false: PRIVATE-TOKEN; true: a bearer token
};

// Issues ("{project}#{iid}"). Throws LoaderError: Http for transport and
// decoding failures, "gitlab issues {status}: {body}" and "gitlab notes
// {status}: {body}" for refused calls.
class GitLabIssuesLoader final {
 public:
  explicit GitLabIssuesLoader(GitLabIssuesSettings settings) : settings_(std::move(settings)) {}
  Documents load() const;

 private:
  GitLabIssuesSettings settings_;
};

struct LinearIssuesSettings {
  std::string api_key;  // the Authorization value as it is
  std::string base_url = "https://api.linear.app/graphql";  // posted to as given
  std::vector<std::string> state_names;
  std::vector<std::string> label_names;
  std::optional<std::string> team_key;
  std::chrono::seconds timeout{30};
  std::uint64_t max_issues = 500;  // 0: no request at all
};

// Issues ("linear:{identifier}") through the GraphQL API, 50 a page. Every
// failure is a LoaderError::Message: "linear build: ", "linear send: ",
// "linear read: ", "linear {code}: {body}", "linear parse: ", "linear
// graphql: {messages}" and "linear: missing data.issues in response".
class LinearIssuesLoader final {
 public:
  explicit LinearIssuesLoader(LinearIssuesSettings settings) : settings_(std::move(settings)) {}
  Documents load() const;

  // The fixed query every page posts.
  static const std::string& query();

 private:
  LinearIssuesSettings settings_;
};

}  // namespace tarnwick::loaders::services
