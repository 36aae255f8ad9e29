// What the loaders of hosted services (issue trackers, wikis, forges, file
// stores, mail and chat) share: one blocking HTTP client per load that
// follows no redirect, the ways those services' failures are worded, error
// texts that quote little of a reply and never a credential it echoes, URL
// pieces that stay the pieces they were meant to be, guards that end paging
// a service would keep up for ever, and lenient reads of the replies.
//
// Every base URL here is the caller's own configuration, not a model's
// choice, so no egress guard applies; but credentials ride on every request,
// so a redirect is never followed (it fails as a status instead), and every
// header that carries one is marked as a credential.
//
// Thread-safety: a ServiceClient belongs to one load; the functions are pure.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "tarnwick/core/document.hpp"
#include "tarnwick/core/json.hpp"
#include "tarnwick/http/client.hpp"
#include "tarnwick/service/client.hpp"
#include "tarnwick/service/pager.hpp"

namespace tarnwick::loaders::services {

// An error text quotes at most this much of a reply body.
inline constexpr std::size_t kQuotedServiceBodyBytes = 1024;

// Bodies of single files and messages are bounded while they arrive.
inline constexpr std::size_t kMaxServiceBodyBytes = std::size_t{16} << 20;

struct ServiceClientOptions {
  std::string base_url;              // the service's URL as configured: its user information is a credential
  std::chrono::seconds timeout{30};  // the whole exchange; zero is refused by the bindings
  std::string user_agent;            // empty: none sent
  std::size_t max_body_bytes = 0;    // 0: the client's default bound
  // Texts that must never appear in an error text (tokens, authorization
  // values, with what a Basic value carries): replaced by "[redacted]", as
  // sent and percent-encoded. Texts shorter than 8 bytes are too short to
  // be told from other words.
  std::vector<std::string> secrets;
};

// How a service's failures read. REST form: transport, body and decoding
// failures are LoaderError::Http and a refused call "{call} {code} {reason}:
// {body}". Message form: every failure a LoaderError::Message of its own,
// "{service} send: ", "{service} read: ", "{service} {code}: {body}" and
// "{service} parse: ".
enum class FailureWording { kRest, kMessage };

// The shared web-service client with the loaders' words.
class ServiceClient {
 public:
  // Throws LoaderError::Http (REST form) or "{build_prefix}: {reason}" as a
  // message when `build_prefix` is set.
  explicit ServiceClient(ServiceClientOptions options, std::optional<std::string_view> build_prefix = std::nullopt);

  // Sends `request` and returns its body as JSON. `call` names the call in
  // the REST form ("github issues") and the service in the message form
  // ("jira"). Throws LoaderError as the wording says.
  core::Json fetch_json(http::Request request, std::string_view call, FailureWording wording) const;

  // `body` as an error text quotes it: at most kQuotedServiceBodyBytes (cut
  // on a character boundary and marked), every secret redacted.
  std::string quoted(std::string_view body) const;

 private:
  service::Client client_;
};

// The client of one load as a ServiceClient builds it: no redirect is
// followed (a token must not travel to wherever a reply points), paths go
// out exactly as built; `max_body_bytes` 0 keeps the client's default bound;
// `secret` and the user information of `base_url` are kept out of every
// failure text, and error texts quote bodies as lossy UTF-8. Throws
// LoaderError::Http when it cannot be built.
service::Client make_client(std::chrono::seconds timeout, std::string_view base_url, std::string_view secret,
                            std::string user_agent = {}, std::size_t max_body_bytes = 0);

// The shared client's raise hooks (service::Wording::raise): LoaderError::Http
// and LoaderError::Message with the failure's text.
[[noreturn]] void raise_http(service::FailureKind kind, const std::string& text);
[[noreturn]] void raise_message(service::FailureKind kind, const std::string& text);

// "error decoding response body: {problem}" as LoaderError::Http.
[[noreturn]] void throw_decoding(std::string_view problem);

// `segment` percent-encoded as one URL path segment or query value: letters,
// digits and "-", ".", "_", "~" stay, every other byte becomes "%XX" (upper
// case). Throws LoaderError::Message "{what} must not be \".\" or \"..\""
// for a segment that the path would read as a step, since that would move
// the request to another resource with the token riding along.
std::string path_segment(std::string_view segment, std::string_view what);

// `value` as one percent-encoded path segment ("/" encoded too); nullopt
// for "." and "..". For values a reply named, which are skipped, not fatal.
std::optional<std::string> encoded_segment(std::string_view value);
// The same for a configured value: "." or ".." is LoaderError::Message
// "{service}: {what} may not be \".\" or \"..\"".
std::string configured_segment(std::string_view value, std::string_view service, std::string_view what);

// `value` as path segments: each percent-encoded as encoded_segment does,
// the "/" between them kept. Nullopt when a segment is "." or "..".
std::optional<std::string> encoded_segments(std::string_view value);
// The same for a configured value: a "." or ".." segment is
// LoaderError::Message "{service}: {what} may not hold a \".\" or \"..\" segment".
std::string configured_segments(std::string_view value, std::string_view service, std::string_view what);

// `value` percent-encoded as one query value (the rule of path_segment).
std::string query_value(std::string_view value);

// Label names as one query value: each name percent-encoded, joined with ","
// (the separator the services split at).
std::string encoded_list(const std::vector<std::string>& names);

// Lenient reads of a reply's JSON: a member of the wrong type is as absent.
const core::Json* member(const core::Json& object, std::string_view key);
// The member as a string, or empty.
std::string string_member(const core::Json& object, std::string_view key);
// The member `inner` of the object member `outer`, as a string, or empty.
std::string nested_string(const core::Json& object, std::string_view outer, std::string_view inner);
// The member as a signed 64-bit integer, or nullopt (a number beyond it,
// a fraction, anything else).
std::optional<std::int64_t> int64_member(const core::Json& object, std::string_view key);
// The member as an unsigned integer when it is one not below zero, else nullopt.
std::optional<std::uint64_t> non_negative_integer(const core::Json& object, std::string_view key);

// What empty strings before the first non-empty one add to a join.
enum class LeadingEmpty {
  kSeparated,  // a separator after each, as after any other string
  kDropped,    // nothing: the join starts at the first non-empty string
};

// The string elements of `array` (with `member_key`, the string members of
// that name of its object elements), in order, joined with `separator`;
// every other element is passed over. Empty for null or anything but an array.
std::string joined_strings(const core::Json* array, std::string_view separator,
                           std::optional<std::string_view> member_key = std::nullopt,
                           LeadingEmpty leading_empty = LeadingEmpty::kSeparated);

// Copies each of `keys` that is a string member of `object` into the
// document's metadata under the same name.
void copy_string_members(core::Document& document, const core::Json& object,
                         std::initializer_list<std::string_view> keys);

// The requests of the loaders that read files, mail and chat with one token
// of the caller's (the client's secret, see make_client): each failure text
// has it replaced by "[redacted]", since services echo requests in their
// error bodies.

// One GET. A transport failure is LoaderError::Http.
http::Reply get_reply(const service::Client& client, std::string url, std::vector<http::Header> headers);
// One request with a JSON body (content type application/json).
http::Reply send_json(const service::Client& client, std::string method, std::string url,
                      std::vector<http::Header> headers, std::string body);

// The words of a refused request of these loaders, for the client's
// fail_status: LoaderError::Message "{lead}{status text}: {quoted body}",
// `lead` being the call's name and a space ("github tree ").
service::Call refused_call(std::string_view lead);

// The body of a reply as JSON. A body that broke off or is not JSON is
// LoaderError::Http ("error decoding response body: ...").
core::Json read_json(const http::Reply& reply);

// A warning that a reply held more than the loader reads of it.
void warn_truncated(const char* target, std::string_view what, std::string_view item);

}  // namespace tarnwick::loaders::services
