/*
 * Loads the issues a JQL query finds on a Jira site and turns each into a document with a heading,
 * a plain-text description and metadata. The loader posts one search request per page and hands
 * each issue of the answer to the document builder. The builder flattens the description's
 * rich-text tree by recursion and then tidies its line breaks. Paging is by offset and stops at
 * the configured maximum, at the total the site reports, or when a page is empty or brings nothing
 * new. Offset and seen keys live inside one load, so loads share no paging state.
 */
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "service_client.hpp"
#include "tarnwick/http/client.hpp"
#include "tarnwick/service/redaction.hpp"
#include "service_replies.hpp"
#include "tarnwick/loaders/services/atlassian.hpp"
#include "tarnwick/text/text_rules.hpp"

namespace tarnwick::loaders::services {

namespace {

constexpr const char kJiraTarget[] = "tarnwick_loaders::jira";
// The most issues one request asks for; the last request asks for fewer when less than a full page
// is left to reach max_issues.
constexpr std::uint64_t kJiraPageSize = 50;

// Appends "\n" after the children of these nodes; every other node that is
// not a leaf adds nothing of its own.
bool is_block(std::string_view type) {
  for (std::string_view block :
       {"paragraph", "heading", "codeBlock", "listItem", "tableRow", "blockquote", "panel", "rule"}) {
    if (type == block) return true;
  }
  return false;
}

// The first of `keys` that is a string member of the node's `attrs`.
void append_attribute(const core::Json& node, std::initializer_list<std::string_view> keys, std::string& out) {
  const core::Json* attrs = member(node, "attrs");
  if (attrs == nullptr) return;
  for (std::string_view key : keys) {
    const core::Json* value = member(*attrs, key);
    // The search ends at the first string found, even an empty one: an emoji whose `text` is ""
    // adds nothing and does not fall back to `shortName`.
    if (value != nullptr && value->is_string()) {
      out += value->get_ref<const std::string&>();
      return;
    }
  }
}

core::Json search_body(const std::string& jql, std::uint64_t max_results, std::uint64_t start_at) {
  core::Json body = core::Json::object();
  // These are the members of `fields` that jira_issue_document reads. A new metadata entry taken
  // from `fields` there needs its name added here too, or the answer will not be asked to carry
  // it.
  body["fields"] = core::Json::array({"summary", "description", "status", "priority", "issuetype", "assignee",
                                      "reporter", "labels", "components", "created", "updated"});
  body["jql"] = jql;
  body["maxResults"] = max_results;
  body["startAt"] = start_at;
  return body;
}

}  // namespace

core::Document jira_issue_document(const core::Json& issue, std::string_view base) {
  // Used when `fields` is absent or not an object, so that the lookups below have an object to
  // read instead of a null pointer.
  static const core::Json kNoFields = core::Json::object();
  const core::Json* fields_member = member(issue, "fields");
  const core::Json& fields = fields_member != nullptr && fields_member->is_object() ? *fields_member : kNoFields;
  const std::string key = string_member(issue, "key");
  const std::string summary = string_member(fields, "summary");
  const std::string description = jira_description_text(fields);
  core::Document document;
  // Without a description the content is just the heading line: key "AB-1" and summary "Fix login"
  // give "# AB-1 Fix login\n". With one, a blank line separates heading and text.
  document.content = description.empty() ? fmt::format("# {} {}\n", key, summary)
                                         : fmt::format("# {} {}\n\n{}\n", key, summary, description);
  document.id = "jira:" + key;
  // Copied out of the document here, because the document is moved from when the metadata chain
  // starts.
  std::string source = *document.id;
  std::string url = fmt::format("{}/browse/{}", base, key);
  std::string labels = joined_strings(member(fields, "labels"), ", ");
  std::string components = joined_strings(member(fields, "components"), ", ", "name");
  document = std::move(document)
                 .with_metadata("issue_id", core::Json(string_member(issue, "id")))
                 .with_metadata("issue_key", core::Json(key))
                 .with_metadata("summary", core::Json(summary))
                 .with_metadata("status", core::Json(nested_string(fields, "status", "name")))
                 .with_metadata("priority", core::Json(nested_string(fields, "priority", "name")))
                 .with_metadata("issuetype", core::Json(nested_string(fields, "issuetype", "name")))
                 .with_metadata("assignee", core::Json(nested_string(fields, "assignee", "displayName")))
                 .with_metadata("reporter", core::Json(nested_string(fields, "reporter", "displayName")))
                 .with_metadata("labels", core::Json(std::move(labels)))
                 .with_metadata("components", core::Json(std::move(components)))
                 .with_metadata("created", core::Json(string_member(fields, "created")))
                 .with_metadata("updated", core::Json(string_member(fields, "updated")))
                 .with_metadata("url", core::Json(std::move(url)))
                 .with_metadata("source", core::Json(std::move(source)));
  return document;
}

std::string basic_authorization(std::string_view user, std::string_view secret) {
  return service::basic_authorization(user, secret);
}

// Walks the tree depth first and appends to `out`, so the text comes out in reading order.
// Anything that is not an object adds nothing, which covers a null description as well as one that
// is a plain string.
void adf_to_text(const core::Json& node, std::string& out) {
  if (!node.is_object()) return;
  const core::Json* type_member = member(node, "type");
  // The view borrows the string inside `node` and so must not outlive it. A node without a string
  // `type` gets an empty one, matches none of the cases below and just passes its children
  // through.
  const std::string_view type =
      type_member != nullptr && type_member->is_string() ? std::string_view(type_member->get_ref<const std::string&>())
                                                          : std::string_view();
  if (type == "text") {
    out += string_member(node, "text");
    return;
  }
  if (type == "hardBreak") {
    out.push_back('\n');
    return;
  }
  if (type == "mention") {
    const core::Json* attrs = member(node, "attrs");
    if (attrs == nullptr || !attrs->is_object()) return;
    // The display text is taken as it stands; the "@" is added only when falling back to the id,
    // so id "42" without text becomes "@42".
    if (const core::Json* text = member(*attrs, "text"); text != nullptr && text->is_string()) {
      out += text->get_ref<const std::string&>();
    } else if (const core::Json* id = member(*attrs, "id"); id != nullptr && id->is_string()) {
      out += "@" + id->get_ref<const std::string&>();
    }
    return;
  }
  if (type == "emoji") {
    append_attribute(node, {"text", "shortName"}, out);
    return;
  }
  if (type == "inlineCard" || type == "blockCard") {
    append_attribute(node, {"url"}, out);
    return;
  }
  // Containers and unknown node types land here, so text inside a node type this code does not
  // know is still kept.
  if (const core::Json* content = member(node, "content"); content != nullptr && content->is_array()) {
    for (const core::Json& child : *content) adf_to_text(child, out);
  }
  // The break comes after the children, so nested blocks add up: a listItem holding a paragraph
  // "a" yields "a\n\n", one break for each of the two.
  if (is_block(type)) out.push_back('\n');
}

// Flattens the description, then cuts the runs of line breaks that nested blocks leave behind down
// to two, which is one blank line: "a\n\n\n\nb" becomes "a\n\nb". Trimming last removes what
// remains at both ends.
std::string jira_description_text(const core::Json& fields) {
  const core::Json* description = member(fields, "description");
  if (description == nullptr) return {};
  std::string flattened;
  adf_to_text(*description, flattened);
  std::string kept;
  kept.reserve(flattened.size());
  std::size_t newlines = 0;
  for (const char character : flattened) {
    // Counts the current run of line breaks. Any other character, a space included, resets it, so
    // breaks separated by spaces are not merged.
    newlines = character == '\n' ? newlines + 1 : 0;
    if (newlines <= 2) kept.push_back(character);
  }
  return std::string(text::trim(kept));
}

Documents JiraIssuesLoader::load() const {
  const ServiceClient client(ServiceClientOptions{.base_url = settings_.base_url,
                                                  .timeout = settings_.timeout,
                                                  .user_agent = {},
                                                  .secrets = {settings_.auth_header}},
                             "jira build");
  Documents documents;
  // Zero means no issues, not no limit; returning here also keeps the loop from sending a request
  // for zero results.
  if (settings_.max_issues == 0) return documents;
  const std::string base(service::without_trailing_slashes(settings_.base_url));
  const std::string url = base + "/rest/api/3/search";
  // Each issue's link is kept with the document: without the login.
  const std::string browse_base = http::without_userinfo(base);
  service::Pager guard(kJiraTarget);
  // Used to count the new issues of a page, not to filter: an issue that comes twice is still
  // added to the result twice.
  std::unordered_set<std::string> seen_keys;
  std::uint64_t start_at = 0;
  while (guard.may_request()) {
    // The subtraction cannot wrap, since the load returns as soon as the maximum is reached. With
    // max_issues 120 and full pages the requests ask for 50, 50 and 20.
    const std::uint64_t wanted = std::min<std::uint64_t>(kJiraPageSize, settings_.max_issues - documents.size());
    http::Request request{.method = "POST",
                          .url = url,
                          .headers = {{"Authorization", settings_.auth_header, true},
                                      {"Accept", "application/json"},
                                      {"Content-Type", "application/json"}},
                          .body = core::to_json_text(search_body(settings_.jql, wanted, start_at))};
    const core::Json page = client.fetch_json(std::move(request), "jira", FailureWording::kMessage);
    const core::Json* issues = member(page, "issues");
    if (issues == nullptr || !issues->is_array() || issues->empty()) break;
    std::size_t new_issues = 0;
    for (const core::Json& issue : *issues) {
      if (seen_keys.insert(string_member(issue, "key")).second) ++new_issues;
      documents.push_back(jira_issue_document(issue, browse_base));
      // Checked after each issue, so the limit holds even if the site sends more issues than were
      // asked for.
      if (documents.size() >= settings_.max_issues) return documents;
    }
    // Advances by what actually came, not by what was asked for, so a site that caps pages at a
    // smaller size does not cause issues to be skipped.
    start_at += issues->size();
    const core::Json* total = member(page, "total");
    if (total == nullptr || !total->is_number_integer()) break;
    // A negative total has to be caught before the unsigned read below, where it would turn into a
    // huge number and the offset would never reach it.
    if (!total->is_number_unsigned() && total->get<std::int64_t>() < 0) break;
    if (start_at >= total->get<std::uint64_t>()) break;
    // A page of issues already seen means the site pages in a circle.
    if (!guard.added_items(new_issues)) break;
  }
  return documents;
}

}  // namespace tarnwick::loaders::services
