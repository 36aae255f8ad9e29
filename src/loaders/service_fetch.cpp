/*
 * Sends the requests of the service loaders and turns the outcomes into JSON or LoaderError. A
 * load makes one client with make_client, builds its paths with the segment helpers and sends
 * through get or send_json; both pass through send_request, so a transport failure is reworded and
 * redacted in one place. Neither looks at the status: the caller has to test is_success first and
 * then choose read_json or throw_status. PageGuard is the one piece that keeps state between
 * calls, so each listing needs an instance of its own.
 */
#include "service_fetch.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tarnwick/http/status.hpp"
#include "tarnwick/loaders/loader.hpp"
#include "tarnwick/providers/common/provider_wire.hpp"
#include "tarnwick/text/utf8.hpp"
#include "tarnwick/trace/trace.hpp"

namespace tarnwick::loaders::service_fetch {

namespace {

std::string redacted(std::string text, std::string_view secret) {
  return providers::common::redact_credential(std::move(text), secret);
}

http::Reply send_request(const http::Client& client, http::Request request, std::string_view secret) {
  // Only TransportError is translated; another exception from the client passes through unchanged.
  try {
    return client.send(std::move(request));
  } catch (const http::TransportError& error) {
    throw LoaderError::http(redacted(error.what(), secret));
  }
}

}  // namespace

http::Client make_client(const FetchOptions& options) {
  http::ClientOptions client_options;
  client_options.timeout = options.timeout;
  client_options.max_redirects = 0;
  // The client leaves dot segments in a path as they are, so the segment helpers below have to
  // refuse them before a URL is built.
  client_options.is_path_as_is = true;
  client_options.user_agent = options.user_agent;
  // Zero must not be copied over: here it stands for the client's default, which the assignment
  // would replace with a bound of 0.
  if (options.max_body_bytes != 0) client_options.max_body_bytes = options.max_body_bytes;
  try {
    return http::Client(std::move(client_options));
  } catch (const std::exception& error) {
    throw LoaderError::http(error.what());
  }
}

http::Reply get(const http::Client& client, std::string url, std::vector<http::Header> headers,
                std::string_view secret) {
  return send_request(client, http::Request{.method = "GET", .url = std::move(url), .headers = std::move(headers),
                                            .body = {}},
                      secret);
}

http::Reply send_json(const http::Client& client, std::string method, std::string url,
                      std::vector<http::Header> headers, std::string body, std::string_view secret) {
  // Appended without looking at what `headers` already holds, so callers must leave Content-Type
  // out of their own list.
  headers.push_back({"Content-Type", "application/json"});
  return send_request(client, http::Request{.method = std::move(method), .url = std::move(url),
                                            .headers = std::move(headers), .body = std::move(body)},
                      secret);
}

bool is_success(const http::Reply& reply) { return reply.status >= 200 && reply.status <= 299; }

void throw_status(std::string_view prefix, const http::Reply& reply, std::string_view secret) {
  std::string quoted;
  // A body_error leaves the quote empty, except when the size bound was what stopped the body:
  // then the part that arrived is still quoted.
  if (!reply.body_error || reply.is_body_over_limit) {
    const std::string body = text::to_utf8_lossy(reply.body);
    // The conversion to UTF-8 comes first, so the limit counts converted bytes and the cut can
    // respect character boundaries. An ASCII body of 1500 bytes keeps its first 1024 and gets the
    // marker; one of exactly 1024 bytes is quoted whole, without it.
    quoted = std::string(text::prefix_on_boundary(body, kQuotedErrorBodyBytes));
    if (quoted.size() < body.size()) {
      quoted += fmt::format("... [cut: body longer than {} bytes]", kQuotedErrorBodyBytes);
    }
  }
  throw LoaderError::message(redacted(fmt::format("{} {}: {}", prefix, http::status_text(reply.status), quoted), secret));
}

void throw_decoding(std::string_view problem) {
  throw LoaderError::http(fmt::format("error decoding response body: {}", problem));
}

core::Json read_json(const http::Reply& reply) {
  // Tested before parsing because a broken-off body can still be valid JSON: "123" cut after two
  // bytes would parse as 12.
  if (reply.body_error) throw LoaderError::http(*reply.body_error);
  try {
    return core::parse_json(reply.body);
  } catch (const core::JsonError& error) {
    throw_decoding(error.what());
  }
}

http::Header bearer(std::string_view token) {
  return http::Header{"Authorization", fmt::format("Bearer {}", token), true};
}

std::optional<std::string> encoded_segments(std::string_view value) {
  std::string encoded;
  encoded.reserve(value.size());
  // Each pass takes the text up to the next "/" or the end, and the pass that finds no slash
  // returns. For "docs/a b" the slash is at 4, giving "docs"; start becomes 5 and the rest is
  // encoded as "a%20b", so the result is "docs/a%20b".
  for (std::size_t start = 0;;) {
    const std::size_t slash = value.find('/', start);
    const std::string_view segment = value.substr(start, slash == std::string_view::npos ? slash : slash - start);
    // Encoding cannot stand in for this test, since "." is an unreserved byte and would come out
    // unchanged.
    if (segment == "." || segment == "..") return std::nullopt;
    encoded += providers::common::percent_encode(segment);
    if (slash == std::string_view::npos) return encoded;
    encoded.push_back('/');
    // After a trailing slash start equals value.size(), which substr accepts, so "a/" ends with
    // one empty segment and keeps its slash.
    start = slash + 1;
  }
}

std::string configured_segments(std::string_view value, std::string_view service, std::string_view what) {
  std::optional<std::string> encoded = encoded_segments(value);
  if (!encoded) throw LoaderError::message(fmt::format("{}: {} may not hold a \".\" or \"..\" segment", service, what));
  return std::move(*encoded);
}

std::optional<std::string> encoded_segment(std::string_view value) {
  if (value == "." || value == "..") return std::nullopt;
  return providers::common::percent_encode(value);
}

std::string configured_segment(std::string_view value, std::string_view service, std::string_view what) {
  std::optional<std::string> encoded = encoded_segment(value);
  if (!encoded) throw LoaderError::message(fmt::format("{}: {} may not be \".\" or \"..\"", service, what));
  return std::move(*encoded);
}

std::optional<std::uint64_t> non_negative_integer(const core::Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  // Unsigned comes first because is_number_integer is true for it as well, and a value above the
  // int64_t maximum would not survive the signed read below. The second branch takes non-negative
  // values stored as signed; -1 and 2.0 both end in nullopt.
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(found->get<std::int64_t>());
  }
  return std::nullopt;
}

std::string string_or_empty(const core::Json& object, std::string_view key) {
  const std::string* value = providers::common::json_string(object, key);
  return value ? *value : std::string();
}

std::string joined_strings(const core::Json& object, std::string_view key) {
  std::string joined;
  const core::Json* elements = providers::common::json_array(object, key);
  if (elements == nullptr) return joined;
  for (const core::Json& element : *elements) {
    // Other element types are skipped without a trace. The comma depends on the text so far being
    // non-empty, so ["", "a"] gives "a" while ["a", 3, "", "b"] gives "a,,b".
    if (!element.is_string()) continue;
    if (!joined.empty()) joined.push_back(',');
    joined += element.get_ref<const std::string&>();
  }
  return joined;
}

bool PageGuard::admit(const std::string& cursor) {
  // insert looks up and records in one step, so admit changes the guard and must be called once
  // per page, not as a mere query.
  if (!seen_.insert(cursor).second) {
    TARNWICK_WARN(target_, "the service repeated a page cursor; paging stops", {"pages", seen_.size()});
    return false;
  }
  // The first page was asked for without a cursor.
  if (seen_.size() + 1 > kMaxPages) {
    TARNWICK_WARN(target_, "paging stopped at the page cap", {"pages", kMaxPages});
    return false;
  }
  return true;
}

}  // namespace tarnwick::loaders::service_fetch
