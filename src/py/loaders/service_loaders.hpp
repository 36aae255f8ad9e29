// The classes of `tarnwick.loaders` over hosted services' issues and pages:
// GitHub, GitLab and Linear issues, Jira issues and Confluence pages. As
// every loader class (loaders.hpp), each holds its native loader, fixed by
// the constructor, and loads with the interpreter lock released.
//
// REQUIRES: the interpreter lock for everything here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "binding/bind.hpp"
#include "binding/object.hpp"
#include "tarnwick/loaders/services/atlassian.hpp"
#include "tarnwick/loaders/services/issue_trackers.hpp"

namespace tarnwick::py {
// Declares the Python-facing types for loading issues and pages from hosted services. Every struct
// is a plain holder of one shared pointer to a const native loader, so copies are cheap and share
// that loader. Static factories take the Python arguments, already converted to C++ values, and
// return the filled holder; load() then works from the pointer, and definition() gives the class
// to the binding layer. A holder made without a factory has a null pointer.
class ClassDef;
}  // namespace tarnwick::py

namespace tarnwick::py::loaders {

// An argument left out ("...") and None differ: the default limit, or none.
using OmittableLimit = std::optional<std::optional<std::uint64_t>>;

struct GithubIssuesLoader {
  std::shared_ptr<const tarnwick::loaders::services::GithubIssuesLoader> native;
  static const ClassDef& definition();
  Object load() const;
  // max_issues has three states: an empty outer optional is an argument left out, a set outer with
  // an empty inner one is an explicit None, and 50 arrives with both layers set.
  static GithubIssuesLoader create(std::string token, std::string owner, std::string repo, std::string state,
                                   bool include_comments, std::optional<std::vector<std::string>> labels,
                                   OmittableLimit max_issues, std::optional<std::string> base_url,
                                   std::uint64_t timeout_s);
};

struct GitLabIssuesLoader {
  std::shared_ptr<const tarnwick::loaders::services::GitLabIssuesLoader> native;
  static const ClassDef& definition();
  Object load() const;
  // Unlike the other factories here, this one takes no timeout, so a caller has no way to set one
  // through this signature.
  static GitLabIssuesLoader create(std::string token, std::string project, std::optional<std::string> base_url,
                                   std::string state, bool include_notes,
                                   std::optional<std::vector<std::string>> labels, OmittableLimit max_issues,
                                   bool oauth);
};

struct LinearIssuesLoader {
  std::shared_ptr<const tarnwick::loaders::services::LinearIssuesLoader> native;
  static const ClassDef& definition();
  Object load() const;
  // max_issues is a plain number here, so None cannot ask for an unlimited load as it can with
  // OmittableLimit.
  static LinearIssuesLoader create(std::string api_key, std::optional<std::string> team_key,
                                   std::optional<std::vector<std::string>> state_names,
                                   std::optional<std::vector<std::string>> label_names, std::uint64_t max_issues,
                                   std::optional<std::string> base_url, std::uint64_t timeout_s);
};

struct JiraIssuesLoader {
  std::shared_ptr<const tarnwick::loaders::services::JiraIssuesLoader> native;
  static const ClassDef& definition();
  Object load() const;
  // The three credentials are separate optionals, so the signature itself rules out no
  // combination, not even none at all.
  static JiraIssuesLoader create(std::string base_url, std::string jql, std::optional<std::string> email,
                                 std::optional<std::string> api_token, std::optional<std::string> bearer_token,
                                 std::uint64_t max_issues, std::uint64_t timeout_s);
};

struct ConfluenceLoader {
  std::shared_ptr<const tarnwick::loaders::services::ConfluenceLoader> native;
  static const ClassDef& definition();
  Object load() const;
  // The leading parameters are all strings, so swapping two of them still compiles; keep the order
  // base_url, email, api_token, space_key.
  static ConfluenceLoader from_space_cloud(std::string base_url, std::string email, std::string api_token,
                                           std::string space_key, OmittableLimit max_pages, std::uint64_t timeout_s);
  static ConfluenceLoader from_space_bearer(std::string base_url, std::string token, std::string space_key,
                                            OmittableLimit max_pages, std::uint64_t timeout_s);
  // max_pages has a single optional layer, unlike in the space factories, so an argument left out
  // and an explicit None arrive here as the same empty value.
  static ConfluenceLoader from_pages_cloud(std::string base_url, std::string email, std::string api_token,
                                           std::vector<std::string> page_ids, std::optional<std::uint64_t> max_pages,
                                           std::uint64_t timeout_s);
  static ConfluenceLoader from_pages_bearer(std::string base_url, std::string token, std::vector<std::string> page_ids,
                                            std::optional<std::uint64_t> max_pages, std::uint64_t timeout_s);
};

}  // namespace tarnwick::py::loaders
