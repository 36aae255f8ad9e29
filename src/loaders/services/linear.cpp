/*
 * Loads issues from Linear's GraphQL API and turns each into a document with a heading, the
 * description and metadata. The loader builds the filter once, then posts the same query again and
 * again with a new cursor. Each reply is checked for GraphQL errors and for its expected shape
 * before its issues are converted. Paging ends at the configured maximum, when the service
 * announces no further page, or when a page brings nothing new or repeats a cursor. Cursor and
 * seen ids belong to a single load.
 */
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "service_client.hpp"
#include "service_replies.hpp"
#include "tarnwick/loaders/services/graphql.hpp"
#include "tarnwick/loaders/services/issue_trackers.hpp"
#include "tarnwick/trace/trace.hpp"

namespace tarnwick::loaders::services {

namespace {

constexpr const char kLinearTarget[] = "tarnwick_loaders::linear";
constexpr std::uint64_t kLinearPageSize = 50;

core::Json name_list(const std::vector<std::string>& names) {
  core::Json list = core::Json::array();
  for (const std::string& name : names) list.push_back(name);
  return list;
}

// Only the settings that are given; members come out in ascending order of
// their names, as every object the JSON value writes.
core::Json issue_filter(const LinearIssuesSettings& settings) {
  // The doubled braces matter: the JSON library reads a list of name and value pairs as an object,
  // while a single pair of braces would give a two-element array. A team_key of "ENG" alone yields
  // {"team":{"key":{"eq":"ENG"}}}.
  core::Json filter = core::Json::object();
  if (settings.team_key) filter["team"] = {{"key", {{"eq", *settings.team_key}}}};
  if (!settings.state_names.empty()) filter["state"] = {{"name", {{"in", name_list(settings.state_names)}}}};
  if (!settings.label_names.empty()) {
    filter["labels"] = {{"some", {{"name", {{"in", name_list(settings.label_names)}}}}}};
  }
  return filter;
}

}  // namespace

// Keeps the labels in two forms: a JSON array under `labels_array` and one comma-separated string
// under `labels`. With labels "bug" and "ui" the latter is "bug, ui"; an issue without usable
// labels gets an empty array and an empty string.
core::Document linear_issue_document(const core::Json& issue) {
  const std::string identifier = string_member(issue, "identifier");
  const std::string title = string_member(issue, "title");
  const std::string description = string_member(issue, "description");
  core::Json label_names = core::Json::array();
  if (const core::Json* labels = member(issue, "labels")) {
    if (const core::Json* nodes = member(*labels, "nodes"); nodes != nullptr && nodes->is_array()) {
      for (const core::Json& label : *nodes) {
        const core::Json* name = member(label, "name");
        // Names that are not strings are dropped here, and the get_ref below relies on that, as it
        // throws on any other type.
        if (name != nullptr && name->is_string()) label_names.push_back(*name);
      }
    }
  }
  // These views point into the strings held by `label_names`, so the join has to be finished
  // before that array is moved into the metadata at the end.
  std::vector<std::string_view> names;
  for (const core::Json& name : label_names) names.push_back(name.get_ref<const std::string&>());
  std::string joined = fmt::format("{}", fmt::join(names, ", "));
  core::Document document;
  document.content = description.empty() ? fmt::format("# {} {}\n", identifier, title)
                                         : fmt::format("# {} {}\n\n{}\n", identifier, title, description);
  const std::string source = "linear:" + identifier;
  document.id = source;
  return std::move(document)
      .with_metadata("issue_id", core::Json(string_member(issue, "id")))
      .with_metadata("identifier", core::Json(identifier))
      .with_metadata("title", core::Json(title))
      .with_metadata("state_name", core::Json(nested_string(issue, "state", "name")))
      .with_metadata("team_name", core::Json(nested_string(issue, "team", "name")))
      .with_metadata("labels", core::Json(std::move(joined)))
      .with_metadata("created_at", core::Json(string_member(issue, "createdAt")))
      .with_metadata("updated_at", core::Json(string_member(issue, "updatedAt")))
      .with_metadata("url", core::Json(string_member(issue, "url")))
      .with_metadata("source", core::Json(source))
      .with_metadata("labels_array", std::move(label_names));
}

const std::string& LinearIssuesLoader::query() {
  // The variable names must match those load() sets. `$after` and `$filter` are nullable and may
  // be left out of a request, while `$first` is required. A field that linear_issue_document reads
  // has to be selected under `nodes`.
  static const std::string kQuery =
      "\nquery Issues($first: Int!, $after: String, $filter: IssueFilter) {\n"
      "  issues(first: $first, after: $after, filter: $filter) {\n"
      "    pageInfo { endCursor hasNextPage }\n"
      "    nodes {\n"
      "      id\n"
      "      identifier\n"
      "      title\n"
      "      description\n"
      "      url\n"
      "      createdAt\n"
      "      updatedAt\n"
      "      state { name }\n"
      "      team { name key }\n"
      "      labels { nodes { name } }\n"
      "    }\n"
      "  }\n"
      "}\n";
  return kQuery;
}

Documents LinearIssuesLoader::load() const {
  const ServiceClient client(
      ServiceClientOptions{
          .base_url = settings_.base_url, .timeout = settings_.timeout, .user_agent = {}, .secrets = {settings_.api_key}},
      "linear build");
  const core::Json filter = issue_filter(settings_);
  Documents documents;
  // Zero means no issues, not no limit, and no request is sent for it.
  if (settings_.max_issues == 0) return documents;
  service::Pager guard(kLinearTarget);
  // Empty for the first request, which then carries no `after` and starts at the beginning.
  std::optional<std::string> cursor;
  std::unordered_set<std::string> seen_ids;
  while (guard.may_request()) {
    core::Json variables = core::Json::object();
    // The loop returns once the maximum is reached, so the difference stays above zero. With
    // max_issues 70 and full pages the requests ask for 50 and then 20.
    variables["first"] = std::min<std::uint64_t>(kLinearPageSize, settings_.max_issues - documents.size());
    if (cursor) variables["after"] = *cursor;
    // With no filter settings the variable is left out rather than sent as an empty object.
    if (!filter.empty()) variables["filter"] = filter;
    core::Json body = core::Json::object();
    body["query"] = query();
    body["variables"] = std::move(variables);
    http::Request request{.method = "POST",
                          .url = settings_.base_url,
                          .headers = {{"Authorization", settings_.api_key, true},
                                      {"Content-Type", "application/json"}},
                          .body = core::to_json_text(body)};
    const core::Json reply = client.fetch_json(std::move(request), "linear", FailureWording::kMessage);
    // GraphQL can report errors in the body of an otherwise successful answer, so this comes
    // before any look at `data`. An error on a later page throws, and the documents gathered until
    // then are not returned.
    if (const core::Json* errors = member(reply, "errors"); errors != nullptr && errors->is_array() && !errors->empty()) {
      throw LoaderError::message(fmt::format("linear graphql: {}", fmt::join(graphql_error_messages(*errors), "; ")));
    }
    const core::Json* data = member(reply, "data");
    // A missing `issues` member is an error, while one that is present but not an object, such as
    // null, ends the load early with a warning. The contains() check is also what permits the read
    // with [] below, since on a const object that needs an existing key.
    if (data == nullptr || !data->is_object() || !data->contains("issues")) {
      throw LoaderError::message("linear: missing data.issues in response");
    }
    const core::Json& issues = (*data)["issues"];
    if (!issues.is_object()) {
      // The service ended the answer without issues: what came so far is
      // the result, but say that it ended early.
      TARNWICK_WARN(kLinearTarget, "linear answered without issues; the load ends here",
                    {"documents", static_cast<std::uint64_t>(documents.size())});
      break;
    }
    std::size_t new_issues = 0;
    if (const core::Json* nodes = member(issues, "nodes"); nodes != nullptr && nodes->is_array()) {
      for (const core::Json& issue : *nodes) {
        // The ids serve to count what is new on this page. A repeated issue is still added to the
        // documents.
        if (seen_ids.insert(string_member(issue, "id")).second) ++new_issues;
        documents.push_back(linear_issue_document(issue));
        if (documents.size() >= settings_.max_issues) return documents;
      }
    }
    const core::Json* page_info = member(issues, "pageInfo");
    if (page_info == nullptr || !page_info->is_object()) break;
    const core::Json* has_next = member(*page_info, "hasNextPage");
    // A missing or non-boolean `hasNextPage` counts as no further page, so an odd answer ends the
    // load instead of failing it.
    if (has_next == nullptr || !has_next->is_boolean() || !has_next->get<bool>()) break;
    const core::Json* end_cursor = member(*page_info, "endCursor");
    if (end_cursor == nullptr || !end_cursor->is_string()) break;
    // An empty page that claims more, or a cursor that comes round again,
    // would page for ever.
    if (!guard.added_items(new_issues) || !guard.is_fresh(end_cursor->get<std::string>())) break;
    // Copied into a string of its own, because `reply`, which holds the original, is gone when the
    // next round starts.
    cursor = end_cursor->get<std::string>();
  }
  return documents;
}

}  // namespace tarnwick::loaders::services
