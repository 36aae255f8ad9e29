// How the GitHub REST API and the GitLab REST API (version 4) are spoken by
// every loader that reads them: their default roots, user agents and
// authentication headers, how a project or an owner becomes one path
// segment, and the reading of a reply that must be a JSON array.
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service_client.hpp"
#include "tarnwick/http/client.hpp"

namespace tarnwick::loaders::services {

inline constexpr std::string_view kGithubApiRoot = "https://api.github.com";
inline constexpr std::string_view kGitlabApiRoot = "https://gitlab.com/api/v4";
inline constexpr std::string_view kGithubUserAgent = "tarnwick-github-loader/0.1";
inline constexpr std::string_view kGitlabUserAgent = "tarnwick-gitlab-loader/0.1";

// Authorization (bearer, a credential), X-GitHub-Api-Version and Accept.
std::vector<http::Header> github_headers(const std::string& token);

// PRIVATE-TOKEN with the token, or with `oauth` Authorization "Bearer
// {token}"; either way a credential.
http::Header gitlab_auth_header(const std::string& token, bool oauth);

// A GitLab project (a numeric id or a full path) as one path segment. A
// path may come encoded ("group%2Fapp") or not ("group/app"): it is
// percent-decoded once when it holds a "%XX" sequence and then encoded
// whole, so both name the same project and neither can add segments.
std::string gitlab_project_segment(std::string_view project);

// A GET with `headers`.
http::Request get_request(std::string url, std::vector<http::Header> headers);

// The reply to `request` as a JSON array (REST wording); any other JSON value
// is LoaderError::Http, as a body that does not decode is.
core::Json fetch_array(const ServiceClient& client, http::Request request, std::string_view call);

using service::PageElement;

// The paging both services share: pages 1, 2, ... of `page_size` elements
// from `fetch_page`, each element handed to `visit` in order, until a page
// is empty or short, `visit` says an element was the last, or `guard` ends
// paging (a full page whose keys were all seen before adds nothing).
void walk_numbered_pages(service::Pager& guard, std::size_t page_size,
                         const std::function<core::Json(std::uint32_t page)>& fetch_page,
                         const std::function<PageElement(const core::Json& element)>& visit);

}  // namespace tarnwick::loaders::services
