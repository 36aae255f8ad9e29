/*
 * Parses URLs with libcurl's own URL parser and edits a request in place for its next hop. Both
 * the target check and the credential decision rest on the same parsed origin. A refused target
 * returns before any edit, so the request is then unchanged.
 */
#include "redirect.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace tarnwick::http::detail {
namespace {

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
};

std::string lowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char character) { return static_cast<char>(std::tolower(character)); });
  return text;
}

// Empty when the URL does not parse, as with a relative one, since the flags are 0.
std::optional<Origin> origin_of(std::string_view url) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return std::nullopt;
  std::optional<Origin> origin;
  if (curl_url_set(handle, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      origin = Origin{lowercase(scheme), lowercase(host), port};
    }
    // Each is still null if the chain stopped before it, which curl_free accepts.
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(handle);
  return origin;
}

}  // namespace

bool is_same_origin(std::string_view first_url, std::string_view second_url) {
  const std::optional<Origin> first = origin_of(first_url);
  const std::optional<Origin> second = origin_of(second_url);
  // An unparsable URL matches nothing, not even itself, so credentials are dropped in doubt.
  return first && second && first->scheme == second->scheme && first->host == second->host &&
         first->port == second->port;
}

std::optional<std::string> next_hop(Request& request, int status, std::string_view location) {
  const std::optional<Origin> target = origin_of(location);
  if (!target || (target->scheme != "http" && target->scheme != "https")) {
    return fmt::format("redirect to an unsupported location: {}", location);
  }
  // Must run before `request.url` is overwritten below. Dropped headers stay gone even if a later
  // hop returns to the first origin.
  if (!is_same_origin(request.url, location)) {
    std::erase_if(request.headers, [](const Header& header) { return header.is_credential; });
  }
  // A PUT becomes GET on 303 but stays PUT on 302; HEAD stays HEAD.
  const bool becomes_get =
      (status == 303 && request.method != "HEAD") || ((status == 301 || status == 302) && request.method == "POST");
  if (becomes_get) {
    request.method = "GET";
    request.body.clear();
    std::erase_if(request.headers, [](const Header& header) {
      return curl_strequal(header.name.c_str(), "content-type") || curl_strequal(header.name.c_str(), "content-length");
    });
  }
  request.url.assign(location);
  return std::nullopt;
}

}  // namespace tarnwick::http::detail
