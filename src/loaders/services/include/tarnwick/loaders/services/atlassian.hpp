// The Atlassian loaders: the issues a JQL query selects on a Jira site, and
// the pages of a Confluence space or a list of Confluence pages, as
// documents. Both speak to Cloud sites (Basic authentication with an account
// e-mail and an API token) and to Server or Data Center sites (a bearer
// personal access token); the finished Authorization value is a credential
// that never follows a redirect, since none is followed.
//
// Thread-safety: as every loader (loader.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarnwick/core/json.hpp"
#include "tarnwick/loaders/loader.hpp"

namespace tarnwick::loaders::services {

// "Basic " and the standard Base64 form (with "=" padding) of "{user}:{secret}".
std::string basic_authorization(std::string_view user, std::string_view secret);

struct JiraSettings {
  std::string base_url;
  std::string jql;
  std::string auth_header;  // the whole Authorization value
  std::uint64_t max_issues = 500;  // 0: no request at all
  std::chrono::seconds timeout{30};
};

// One document per issue ("jira:{key}", its `url` under `base_url` without
// the URL's user information), 50 a page, through POST
// "/rest/api/3/search". Every failure is a LoaderError::Message: "jira
// build: ", "jira send: ", "jira read: ", "jira {code}: {body}", "jira parse: ".
class JiraIssuesLoader final {
 public:
  explicit JiraIssuesLoader(JiraSettings settings) : settings_(std::move(settings)) {}
  Documents load() const;

 private:
  JiraSettings settings_;
};

// Appends the plain text of an Atlassian Document Format node and its
// descendants to `out`: the texts, mentions, emoji and card links, a line
// break after each block (paragraph, heading, code block, list item, table
// row, quote, panel, rule). Never fails; nesting deeper than the JSON
// reader's limit is read no deeper.
void adf_to_text(const core::Json& node, std::string& out);

// An issue's description as its document shows it: the flattened ADF, runs
// of line breaks kept to two, trimmed.
std::string jira_description_text(const core::Json& fields);

struct ConfluenceSpace {
  std::string space_key;
};
struct ConfluencePages {
  std::vector<std::string> page_ids;
};
using ConfluenceSource = std::variant<ConfluenceSpace, ConfluencePages>;

struct ConfluenceSettings {
  ConfluenceSource source;
  // A space stops listing once it holds this many pages (tested after each,
  // so 0 keeps one); a page list stops once this many documents were made
  // (tested before each, so 0 sends nothing). None: no limit.
  std::optional<std::uint64_t> max_pages;
  std::string base_url;
  std::string auth_header;  // the whole Authorization value
  std::chrono::seconds timeout{30};
};

// Pages as documents (id the page id), their storage bodies as plain text.
// Throws LoaderError: Http for transport and decoding failures, "confluence
// page {id} {status}: {body}" and "confluence content {status}: {body}" for
// refused calls.
class ConfluenceLoader final {
 public:
  explicit ConfluenceLoader(ConfluenceSettings settings) : settings_(std::move(settings)) {}
  Documents load() const;

 private:
  ConfluenceSettings settings_;
};

// The document of one page object, or nullopt when it has no string `id`
// or no non-empty storage body.
std::optional<core::Document> confluence_page_to_document(const core::Json& page, std::string_view space_key);

}  // namespace tarnwick::loaders::services
