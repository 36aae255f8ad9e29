/*
 * Sends HTTP requests to web services for the loaders and turns replies into JSON, or failures
 * into LoaderErrors. ServiceClient::fetch_json does a whole call, from sending to parsing; the
 * free functions do the same in steps, where get_reply or send_json sends, is_success judges the
 * status, throw_status reports a refusal and read_json parses. The other helpers encode values for
 * URLs, read optional JSON members and stop paging that would not end. A PagingGuard keeps its
 * counts and cursors across calls, so one listing must use one guard throughout.
 */
#include "service_client.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tarnwick/http/status.hpp"
#include "tarnwick/loaders/loader.hpp"
#include "tarnwick/providers/common/provider_wire.hpp"
#include "tarnwick/text/utf8.hpp"
#include "tarnwick/trace/trace.hpp"

namespace tarnwick::loaders {

namespace {

http::ClientOptions client_options(const ServiceClientOptions& options) {
  http::ClientOptions client;
  client.timeout = options.timeout;
  // A redirect would take the token to wherever the reply points; it is
  // reported as the status it is instead.
  client.max_redirects = 0;
  client.user_agent = options.user_agent;
  // Every segment is encoded and "." and ".." are refused before a URL is
  // built, so nothing needs squashing; what was checked is what is sent.
  client.is_path_as_is = true;
  // 0 means no bound was asked for, and the client's own default stays.
  if (options.max_body_bytes != 0) client.max_body_bytes = options.max_body_bytes;
  return client;
}

// The start of `body` an error text quotes, cut on a character boundary.
std::string quote_start(std::string_view body) {
  return std::string(text::prefix_on_boundary(body, kQuotedServiceBodyBytes));
}

// What marks a quote as cut.
std::string cut_note() { return fmt::format("... [cut: body longer than {} bytes]", kQuotedServiceBodyBytes); }

std::string redacted(std::string text, std::string_view secret) {
  return providers::common::redact_credential(std::move(text), secret);
}

// Both free senders go through here, so a transport failure's text has `secret` redacted before it
// reaches the LoaderError.
http::Reply send_request(const http::Client& client, http::Request request, std::string_view secret) {
  try {
    return client.send(std::move(request));
  } catch (const http::TransportError& error) {
    throw LoaderError::http(redacted(error.what(), secret));
  }
}

// A function of its own so that the constructor can build `client_` in its initializer list and
// still translate a failure: a message behind `build_prefix` when one is given, otherwise an http
// error.
http::Client built_client(const ServiceClientOptions& options, std::optional<std::string_view> build_prefix) {
  try {
    return http::Client(client_options(options));
  } catch (const http::TransportError& error) {
    if (build_prefix) throw LoaderError::message(fmt::format("{}: {}", *build_prefix, error.what()));
    throw LoaderError::http(error.what());
  }
}

}  // namespace

// Builds the client from `options_`, not the moved-from parameter, so `options_` must be declared
// before `client_` in the class.
ServiceClient::ServiceClient(ServiceClientOptions options, std::optional<std::string_view> build_prefix)
    : options_(std::move(options)), client_(built_client(options_, build_prefix)) {}

std::string ServiceClient::quoted(std::string_view body) const {
  std::string quote = quote_start(body);
  // Settled before redaction, which changes the quote's length.
  const bool is_cut = quote.size() < body.size();
  for (const std::string& secret : options_.secrets) {
    if (secret.size() < providers::common::kShortestRedactedSecret) continue;
    quote = providers::common::redact_credential(std::move(quote), secret);
    // A secret the cut split in two must not stay half readable at the end.
    for (std::size_t keep = std::min(secret.size() - 1, quote.size()); is_cut && keep > 0; --keep) {
      // Longest first: with a 20-byte secret `keep` starts at 19, and if the quote ends in just
      // the secret's first 5 bytes, those 5 are dropped. A chance match of a single byte is
      // dropped too, which costs only that byte.
      if (quote.ends_with(std::string_view(secret).substr(0, keep))) {
        quote.resize(quote.size() - keep);
        break;
      }
    }
  }
  if (is_cut) quote += cut_note();
  return quote;
}

// Does a whole call in one of two wordings. With kRest, transport, body and parse failures are
// http errors and only a refused status gives a message; otherwise each failure is a message that
// starts with `call`, followed by its stage or the status.
core::Json ServiceClient::fetch_json(http::Request request, std::string_view call, FailureWording wording) const {
  const bool is_rest = wording == FailureWording::kRest;
  http::Reply reply;
  try {
    reply = client_.send(std::move(request));
  } catch (const http::TransportError& error) {
    if (is_rest) throw LoaderError::http(error.what());
    throw LoaderError::message(fmt::format("{} send: {}", call, error.what()));
  }
  if (is_rest) {
    // A body that broke off is quoted as empty text.
    if (!is_success(reply)) {
      const std::string body = reply.body_error ? std::string() : quoted(reply.body);
      throw LoaderError::message(fmt::format("{} {}: {}", call, http::status_text(reply.status), body));
    }
    return read_json(reply);
  }
  // Here a broken body is reported ahead of the status, whereas the kRest path above reports a
  // refused status first.
  if (reply.body_error) throw LoaderError::message(fmt::format("{} read: {}", call, *reply.body_error));
  if (!is_success(reply)) {
    throw LoaderError::message(fmt::format("{} {}: {}", call, reply.status, quoted(reply.body)));
  }
  try {
    return core::parse_json(reply.body);
  } catch (const core::JsonError& error) {
    throw LoaderError::message(fmt::format("{} parse: {}", call, error.what()));
  }
}

http::Client make_client(std::chrono::seconds timeout, std::string user_agent, std::size_t max_body_bytes) {
  ServiceClientOptions options;
  options.timeout = timeout;
  options.user_agent = std::move(user_agent);
  options.max_body_bytes = max_body_bytes;
  try {
    return http::Client(client_options(options));
  } catch (const std::exception& error) {
    throw LoaderError::http(error.what());
  }
}

// Must not return: read_json ends in this call and has no value to give after it.
void throw_decoding(std::string_view problem) {
  throw LoaderError::http(fmt::format("error decoding response body: {}", problem));
}

http::Header bearer(std::string_view token) {
  return http::Header{"Authorization", fmt::format("Bearer {}", token), true};
}

std::string_view trimmed_base(std::string_view base_url) {
  return providers::common::without_trailing_slashes(base_url);
}

std::string path_segment(std::string_view segment, std::string_view what) {
  std::optional<std::string> encoded = encoded_segment(segment);
  if (!encoded) throw LoaderError::message(fmt::format("{} must not be \".\" or \"..\"", what));
  return std::move(*encoded);
}

// Refuses exactly "." and "..", which percent-encoding leaves as they are and URL path rules read
// as steps in the tree; "..." and an empty value pass. Callers turn the nullopt into their own
// wording.
std::optional<std::string> encoded_segment(std::string_view value) {
  if (value == "." || value == "..") return std::nullopt;
  return providers::common::percent_encode(value);
}

std::string configured_segment(std::string_view value, std::string_view service, std::string_view what) {
  std::optional<std::string> encoded = encoded_segment(value);
  if (!encoded) throw LoaderError::message(fmt::format("{}: {} may not be \".\" or \"..\"", service, what));
  return std::move(*encoded);
}

// Encodes between the slashes and keeps the slashes themselves, empty segments included, so "/a/"
// stays "/a/". One "." or ".." segment refuses the whole value: "docs/../x" fails at its second
// segment.
std::optional<std::string> encoded_segments(std::string_view value) {
  std::string encoded;
  encoded.reserve(value.size());
  for (std::size_t start = 0;;) {
    const std::size_t slash = value.find('/', start);
    const std::optional<std::string> segment =
        encoded_segment(value.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (!segment) return std::nullopt;
    encoded += *segment;
    if (slash == std::string_view::npos) return encoded;
    encoded.push_back('/');
    // At most value.size(), so after a trailing slash the next substr is still valid and gives an
    // empty segment.
    start = slash + 1;
  }
}

std::string configured_segments(std::string_view value, std::string_view service, std::string_view what) {
  std::optional<std::string> encoded = encoded_segments(value);
  if (!encoded) {
    throw LoaderError::message(fmt::format("{}: {} may not hold a \".\" or \"..\" segment", service, what));
  }
  return std::move(*encoded);
}

std::string query_value(std::string_view value) { return providers::common::percent_encode(value); }

std::string encoded_list(const std::vector<std::string>& names) {
  std::string joined;
  for (const std::string& name : names) {
    if (!joined.empty()) joined.push_back(',');
    joined += providers::common::percent_encode(name);
  }
  return joined;
}

// Call once before each request, as a true answer is counted. `requests_before` counts against the
// cap too: at 1, the guard admits kMaxServicePages - 1 requests.
bool PagingGuard::may_request() {
  if (count_.requests_before + admitted_ >= kMaxServicePages) {
    TARNWICK_WARN(target_, count_.cap_text, {"pages", kMaxServicePages});
    return false;
  }
  ++admitted_;
  return true;
}

// Records the cursor as it checks, so ask once for each: a second call with the same cursor
// returns false, the sign that paging is going in circles.
bool PagingGuard::is_fresh(const std::string& cursor) {
  if (cursors_.insert(cursor).second) return true;
  TARNWICK_WARN(target_, count_.repeated_text, {"pages", admitted_});
  return false;
}

// Stops paging at a page without new items even when its cursor is fresh, as such pages could
// otherwise go on up to the cap.
bool PagingGuard::added_items(std::size_t new_items) {
  if (new_items > 0) return true;
  TARNWICK_WARN(target_, "a page added nothing new; stopping", {"pages", admitted_});
  return false;
}

const core::Json* member(const core::Json& object, std::string_view key) {
  return providers::common::json_member(object, key);
}

std::string string_member(const core::Json& object, std::string_view key) {
  const std::string* value = providers::common::json_string(object, key);
  return value ? *value : std::string();
}

std::string nested_string(const core::Json& object, std::string_view outer, std::string_view inner) {
  const core::Json* nested = providers::common::json_object(object, outer);
  return nested ? string_member(*nested, inner) : std::string();
}

std::optional<std::int64_t> int64_member(const core::Json& object, std::string_view key) {
  const core::Json* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  // Unsigned comes first because is_number_integer is true for it as well, and a value over the
  // signed maximum would then be converted out of range. 9223372036854775808 gives nullopt, and so
  // does a float such as 3.0.
  if (value->is_number_unsigned()) {
    const auto number = value->get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::uint64_t> non_negative_integer(const core::Json& object, std::string_view key) {
  const core::Json* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

std::string joined_strings(const core::Json* array, std::string_view separator,
                           std::optional<std::string_view> member_key, LeadingEmpty leading_empty) {
  std::string joined;
  if (array == nullptr || !array->is_array()) return joined;
  bool has_started = false;
  for (const core::Json& element : *array) {
    const core::Json* text = member_key ? member(element, *member_key) : &element;
    if (text == nullptr || !text->is_string()) continue;
    if (has_started) joined += separator;
    joined += text->get_ref<const std::string&>();
    // Decides whether empty strings at the front earn a separator: ["", "a"] joined by "," gives
    // ",a" with kSeparated and "a" otherwise. Once text has been written, an empty string does
    // count, so ["a", "", "b"] gives "a,,b" either way.
    has_started = leading_empty == LeadingEmpty::kSeparated || !joined.empty();
  }
  return joined;
}

void copy_string_members(core::Document& document, const core::Json& object,
                         std::initializer_list<std::string_view> keys) {
  for (const std::string_view key : keys) {
    const core::Json* value = member(object, key);
    // Replaces a value already stored under the key, while a missing or non-string member leaves
    // it alone.
    if (value != nullptr && value->is_string()) document.metadata.insert_or_assign(std::string(key), *value);
  }
}

http::Reply get_reply(const http::Client& client, std::string url, std::vector<http::Header> headers,
                      std::string_view secret) {
  return send_request(client, http::Request{.method = "GET", .url = std::move(url), .headers = std::move(headers),
                                            .body = {}},
                      secret);
}

http::Reply send_json(const http::Client& client, std::string method, std::string url,
                      std::vector<http::Header> headers, std::string body, std::string_view secret) {
  // Added behind the caller's headers without looking for one, so a caller should not pass its own
  // Content-Type.
  headers.push_back({"Content-Type", "application/json"});
  return send_request(client, http::Request{.method = std::move(method), .url = std::move(url),
                                            .headers = std::move(headers), .body = std::move(body)},
                      secret);
}

bool is_success(const http::Reply& reply) { return reply.status >= 200 && reply.status <= 299; }

void throw_status(std::string_view prefix, const http::Reply& reply, std::string_view secret) {
  std::string quote;
  // A body that broke off is not quoted, but one stopped at the size bound is, as far as it
  // arrived.
  if (!reply.body_error || reply.is_body_over_limit) {
    const std::string body = text::to_utf8_lossy(reply.body);
    quote = quote_start(body);
    if (quote.size() < body.size()) quote += cut_note();
  }
  throw LoaderError::message(
      redacted(fmt::format("{} {}: {}", prefix, http::status_text(reply.status), quote), secret));
}

// Does not look at the status; check is_success first, or an error reply's JSON is taken for the
// answer.
core::Json read_json(const http::Reply& reply) {
  if (reply.body_error) throw LoaderError::http(*reply.body_error);
  try {
    return core::parse_json(reply.body);
  } catch (const core::JsonError& error) {
    throw_decoding(error.what());
  }
}

void warn_truncated(const char* target, std::string_view what, std::string_view item) {
  TARNWICK_WARN(target, "only the first page was read", {"what", std::string(what)}, {"item", std::string(item)});
}

}  // namespace tarnwick::loaders
