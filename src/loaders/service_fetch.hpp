// The HTTP frame of the loaders that read hosted services with a token of the
// caller's (repository files, Google Drive, Gmail, Notion, Slack): one
// client per load that follows no redirect and sends its paths as written,
// the failures worded as the loader texts want them, and the guard that ends
// cursor paging a service could keep up for ever.
//
// The token is a credential: it travels only in headers flagged as such, and
// every failure text is searched for it and has it replaced by "[redacted]",
// since services echo requests in their error bodies.
//
// Pure helpers and values owned by one load; any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "tarnwick/core/json.hpp"
#include "tarnwick/http/client.hpp"

namespace tarnwick::loaders::service_fetch {

// A reply body quoted in an error text keeps at most this many bytes.
inline constexpr std::size_t kQuotedErrorBodyBytes = 1024;
// Cursor paging stops here, with a warning, whatever the service says.
inline constexpr std::uint64_t kMaxPages = 1000;
// Bodies of single files and messages are bounded while they arrive.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{16} << 20;

struct FetchOptions {
  std::chrono::seconds timeout{30};
  std::string user_agent;          // none when empty
  std::size_t max_body_bytes = 0;  // 0: the client's default bound
};

// The client of one load: no redirect is followed (a token must not travel
// to wherever a reply points), paths go out exactly as built. Throws
// LoaderError::Http when the client cannot be built.
http::Client make_client(const FetchOptions& options);

// One GET. A transport failure is LoaderError::Http, `secret` redacted.
http::Reply get(const http::Client& client, std::string url, std::vector<http::Header> headers,
                std::string_view secret);
// One request with a JSON body (content type application/json).
http::Reply send_json(const http::Client& client, std::string method, std::string url,
                      std::vector<http::Header> headers, std::string body, std::string_view secret);

bool is_success(const http::Reply& reply);

// LoaderError::Message "{prefix} {status text}: {quoted body}", the body cut
// at kQuotedErrorBodyBytes and `secret` redacted; a body that broke off
// quotes as empty.
[[noreturn]] void throw_status(std::string_view prefix, const http::Reply& reply, std::string_view secret);

// The body of a reply as JSON. A body that broke off or is not JSON is
// LoaderError::Http ("error decoding response body: ...").
core::Json read_json(const http::Reply& reply);
[[noreturn]] void throw_decoding(std::string_view problem);

// The "Authorization: Bearer {token}" header, flagged as a credential.
http::Header bearer(std::string_view token);

// `value` as path segments: each percent-encoded (unreserved bytes kept),
// the "/" between them kept. Nullopt when a segment is "." or "..", which a
// server would read as a step up the path rather than as a name.
std::optional<std::string> encoded_segments(std::string_view value);
// The same for a configured value, which must be sound: a "." or ".."
// segment is LoaderError::Message "{service}: {what} may not hold a \".\" or \"..\" segment".
std::string configured_segments(std::string_view value, std::string_view service, std::string_view what);

// `value` as one percent-encoded path segment ("/" encoded too); nullopt
// for "." and "..".
std::optional<std::string> encoded_segment(std::string_view value);
// The same for a configured value: "." or ".." is LoaderError::Message
// "{service}: {what} may not be \".\" or \"..\"".
std::string configured_segment(std::string_view value, std::string_view service, std::string_view what);

// The value of an optional non-negative integer member, else nullopt.
std::optional<std::uint64_t> non_negative_integer(const core::Json& object, std::string_view key);
// The member when it is a string, else the empty text.
std::string string_or_empty(const core::Json& object, std::string_view key);

// The string elements of the array member `key`, joined with ",", or empty
// when there are none.
std::string joined_strings(const core::Json& object, std::string_view key);

// Admits the cursors of one paged listing: a cursor seen before, or one past
// kMaxPages requests, ends the paging with a warning under `target`.
class PageGuard {
 public:
  explicit PageGuard(const char* target) : target_(target) {}
  // Whether the next page, asked for with `cursor`, may be requested.
  bool admit(const std::string& cursor);

 private:
  const char* target_;
  std::unordered_set<std::string> seen_;
};

}  // namespace tarnwick::loaders::service_fetch
