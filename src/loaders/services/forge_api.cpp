/*
 * Builds the authenticated GET requests that the GitHub and GitLab loaders send and checks that a
 * reply meant as a list is a JSON array. The functions keep no state of their own. Paging is
 * handed to the caller's Pager, which carries the state from page to page.
 */
#include "forge_api.hpp"

#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tarnwick/loaders/loader.hpp"
#include "tarnwick/text/text_rules.hpp"

namespace tarnwick::loaders::services {

namespace {

// The length test comes first, so a cut-off escape at the end of the text, such as "%2", is no
// match and nothing past the end is read.
bool is_escape_at(std::string_view text, std::size_t at) {
  return at + 2 < text.size() && text[at] == '%' && text::hex_digit_value(text[at + 1]) >= 0 && text::hex_digit_value(text[at + 2]) >= 0;
}

}  // namespace

std::vector<http::Header> github_headers(const std::string& token) {
  return {
      service::bearer_authorization(token),
      {"X-GitHub-Api-Version", "2022-11-28"},
      {"Accept", "application/vnd.github+json"},
  };
}

http::Header gitlab_auth_header(const std::string& token, bool oauth) {
  if (oauth) return service::bearer_authorization(token);
  return {"PRIVATE-TOKEN", token, true};
}

// One valid escape marks the whole name as encoded. In "group%2Fapp" the digits 2 and F give 2 *
// 16 + 15 = 47, a slash, so it ends up as the same segment as "group/app".
std::string gitlab_project_segment(std::string_view project) {
  bool is_encoded = false;
  for (std::size_t at = 0; at < project.size() && !is_encoded; ++at) is_encoded = is_escape_at(project, at);
  if (!is_encoded) return path_segment(project, "gitlab project");
  std::string decoded;
  decoded.reserve(project.size());
  for (std::size_t at = 0; at < project.size(); ++at) {
    if (is_escape_at(project, at)) {
      decoded.push_back(static_cast<char>(text::hex_digit_value(project[at + 1]) * 16 + text::hex_digit_value(project[at + 2])));
      // Skips the two digits; the loop's own step passes the percent sign. A percent sign without
      // two hex digits is copied as it stands.
      at += 2;
    } else {
      decoded.push_back(project[at]);
    }
  }
  return path_segment(decoded, "gitlab project");
}

http::Request get_request(std::string url, std::vector<http::Header> headers) {
  return http::Request{.method = "GET", .url = std::move(url), .headers = std::move(headers), .body = {}};
}

core::Json fetch_array(const ServiceClient& client, http::Request request, std::string_view call) {
  core::Json value = client.fetch_json(std::move(request), call, FailureWording::kRest);
  if (!value.is_array()) {
    throw_decoding(fmt::format("expected a JSON array, found {}", value.type_name()));
  }
  return value;
}

void walk_numbered_pages(service::Pager& guard, std::size_t page_size,
                         const std::function<core::Json(std::uint32_t page)>& fetch_page,
                         const std::function<PageElement(const core::Json& element)>& visit) {
  guard.walk_numbered(page_size, fetch_page, visit);
}

}  // namespace tarnwick::loaders::services
