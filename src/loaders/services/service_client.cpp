/*
 * Gives the service loaders their shared tools: configured clients, requests whose failures become
 * LoaderError, encoded URL pieces and tolerant JSON reads. ServiceClient and make_client both get
 * their client from built_client, so the redirect, path and secret handling set there holds for
 * both. fetch_json goes from request to parsed JSON in one call. A loader holding a plain client
 * instead combines get_reply or send_json with its own status check, refused_call and read_json,
 * in that order. URL pieces must pass through the encoding helpers before the URL is put together,
 * since paths are sent as built.
 */
#include "service_client.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tarnwick/loaders/loader.hpp"
#include "tarnwick/service/json_members.hpp"
#include "tarnwick/service/redaction.hpp"
#include "tarnwick/trace/trace.hpp"

namespace tarnwick::loaders::services {

namespace {

// The redirect and path rules are fixed here and not taken from the options, so a caller cannot
// switch them off; built_client copies them into the service client.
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
  if (options.max_body_bytes != 0) client.max_body_bytes = options.max_body_bytes;
  return client;
}


// Whether `build_prefix` is set picks the default error type: with "jira", failures are raised as
// LoaderError::message and a build failure starts with "jira: "; without it they are
// LoaderError::http and have no lead. A service::Call can name another hook for a single request.
service::Client built_client(const ServiceClientOptions& options, std::optional<std::string_view> build_prefix,
                             bool is_quote_lossy = false) {
  service::Credentials credentials;
  for (const std::string& secret : options.secrets) credentials.add_authorization(secret);
  const http::ClientOptions http_options = client_options(options);
  return service::Client(service::ClientOptions{
      .base_url = options.base_url,
      .timeout = http_options.timeout,
      .max_redirects = http_options.max_redirects,
      .max_body_bytes = options.max_body_bytes,
      .user_agent = http_options.user_agent,
      .is_path_as_is = http_options.is_path_as_is,
      .credentials = std::move(credentials),
      .wording = {.raise = build_prefix ? raise_message : raise_http,
                  .build_lead = build_prefix ? fmt::format("{}: ", *build_prefix) : std::string(),
                  .quoted_body_bytes = kQuotedServiceBodyBytes,
                  .is_quote_lossy = is_quote_lossy}});
}

}  // namespace

ServiceClient::ServiceClient(ServiceClientOptions options, std::optional<std::string_view> build_prefix)
    : client_(built_client(options, build_prefix)) {}

std::string ServiceClient::quoted(std::string_view body) const { return client_.quoted(body); }

// `words` governs the exchange itself and `refused` the failures found in the reply. They differ
// only in the REST form, where a transport failure is LoaderError::http but a refused status is
// LoaderError::message.
core::Json ServiceClient::fetch_json(http::Request request, std::string_view call, FailureWording wording) const {
  const bool is_rest = wording == FailureWording::kRest;
  // Both leads are named locals so that they live as long as the Calls built from them.
  const std::string send_lead = is_rest ? std::string() : fmt::format("{} send: ", call);
  const std::string status_lead = fmt::format("{} ", call);
  const service::Call words{.send_lead = send_lead,
                            .status_lead = status_lead,
                            .status_form = is_rest ? service::StatusForm::kCodeAndReason : service::StatusForm::kCode,
                            .raise = is_rest ? raise_http : raise_message};
  const service::Call refused{.status_lead = status_lead, .status_form = words.status_form, .raise = raise_message};
  const http::Reply reply = client_.exchange(std::move(request), words);
  // The REST form looks at the status first, so a refused request keeps its status even when its
  // body broke off; read_json then reports a broken body only for a successful one.
  if (is_rest) {
    // A body that broke off is quoted as empty text.
    if (!service::is_success(reply.status)) client_.fail_status(reply.status, reply.body_error ? std::string() : quoted(reply.body), refused);
    return read_json(reply);
  }
  // The message form goes the other way round: a broken body is reported as a read failure
  // whatever the status was.
  if (reply.body_error) client_.fail(service::FailureKind::kDecode, fmt::format("{} read: {}", call, *reply.body_error), refused);
  if (!service::is_success(reply.status)) client_.fail_status(reply.status, quoted(reply.body), refused);
  try {
    return core::parse_json(reply.body);
  } catch (const core::JsonError& error) {
    throw LoaderError::message(fmt::format("{} parse: {}", call, error.what()));
  }
}

// Passing no build prefix selects raise_http as the default hook. A refused status still becomes
// LoaderError::message when the loader hands refused_call to fail_status.
service::Client make_client(std::chrono::seconds timeout, std::string_view base_url, std::string_view secret,
                            std::string user_agent, std::size_t max_body_bytes) {
  return built_client(ServiceClientOptions{.base_url = std::string(base_url),
                                           .timeout = timeout,
                                           .user_agent = std::move(user_agent),
                                           .max_body_bytes = max_body_bytes,
                                           .secrets = {std::string(secret)}},
                      std::nullopt, true);
}

// Both hooks ignore the failure kind: the error type follows from which hook was chosen, not from
// what went wrong.
void raise_message(service::FailureKind, const std::string& text) { throw LoaderError::message(text); }
void raise_http(service::FailureKind, const std::string& text) { throw LoaderError::http(text); }

void throw_decoding(std::string_view problem) {
  throw LoaderError::http(fmt::format("error decoding response body: {}", problem));
}

// For a segment "a/b" the result is "a%2Fb", so a slash inside a value cannot open a new path
// level.
std::string path_segment(std::string_view segment, std::string_view what) {
  std::optional<std::string> encoded = encoded_segment(segment);
  if (!encoded) throw LoaderError::message(fmt::format("{} must not be \".\" or \"..\"", what));
  return std::move(*encoded);
}

std::optional<std::string> encoded_segment(std::string_view value) {
  // Has to be tested on the raw value, because dots are left alone by percent-encoding and ".."
  // would come out unchanged. Only exact matches are refused: "..." and "a..b" pass, and an empty
  // value stays empty.
  if (value == "." || value == "..") return std::nullopt;
  return service::percent_encode(value);
}

std::string configured_segment(std::string_view value, std::string_view service, std::string_view what) {
  std::optional<std::string> encoded = encoded_segment(value);
  if (!encoded) throw LoaderError::message(fmt::format("{}: {} may not be \".\" or \"..\"", service, what));
  return std::move(*encoded);
}

// "docs/a b" becomes "docs/a%20b". Empty segments survive, so "a//b" and a trailing slash keep
// their shape, while a single "." or ".." segment rejects the whole value.
std::optional<std::string> encoded_segments(std::string_view value) {
  std::string encoded;
  encoded.reserve(value.size());
  for (std::size_t start = 0;;) {
    const std::size_t slash = value.find('/', start);
    // For the last segment `slash` is npos, which substr takes as "up to the end".
    const std::optional<std::string> segment =
        encoded_segment(value.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (!segment) return std::nullopt;
    encoded += *segment;
    if (slash == std::string_view::npos) return encoded;
    encoded.push_back('/');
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

// Unlike a path segment, "." and ".." are accepted, since a query value is not read as a path
// step.
std::string query_value(std::string_view value) { return service::percent_encode(value); }

std::string encoded_list(const std::vector<std::string>& names) {
  std::string joined;
  for (const std::string& name : names) {
    // The names are encoded before joining, so a comma within a name stays distinct from the
    // separator: "a,b" and "c" give "a%2Cb,c". Empty names at the front add no comma.
    if (!joined.empty()) joined.push_back(',');
    joined += service::percent_encode(name);
  }
  return joined;
}

// Null means absent. A returned pointer refers into `object` and is valid only as long as that
// value is left in place.
const core::Json* member(const core::Json& object, std::string_view key) {
  return service::json_member(object, key);
}

// A missing member, one of another type and a truly empty string all look the same here; use
// member() where the difference matters.
std::string string_member(const core::Json& object, std::string_view key) {
  const std::string* value = service::json_string(object, key);
  return value ? *value : std::string();
}

// Tolerant at both levels: {"user": null} read for "user" and "name" gives an empty string, as
// does a user without a name.
std::string nested_string(const core::Json& object, std::string_view outer, std::string_view inner) {
  const core::Json* nested = service::json_object(object, outer);
  return nested ? string_member(*nested, inner) : std::string();
}

std::optional<std::int64_t> int64_member(const core::Json& object, std::string_view key) {
  const core::Json* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  // Must come before the signed test, because is_number_integer is true for unsigned numbers as
  // well. Without the range check 9223372036854775808 would turn negative; here it gives nullopt.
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
  // A number stored as signed may still be zero or above. Testing the sign before the cast makes
  // -1 nullopt instead of 18446744073709551615.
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
    // A passed-over element adds no separator either: "a", 3, "b" joined with "," gives "a,b".
    if (text == nullptr || !text->is_string()) continue;
    if (has_started) joined += separator;
    joined += text->get_ref<const std::string&>();
    // Decides whether the next string gets a separator. For "" and "a" with ",", kSeparated gives
    // ",a" and kDropped gives "a". Once something has been written the two agree: "a", "", "b"
    // gives "a,,b" in both.
    has_started = leading_empty == LeadingEmpty::kSeparated || !joined.empty();
  }
  return joined;
}

void copy_string_members(core::Document& document, const core::Json& object,
                         std::initializer_list<std::string_view> keys) {
  for (const std::string_view key : keys) {
    const core::Json* value = member(object, key);
    // Replaces an entry already stored under that key, so the order of calls matters when sources
    // overlap; a missing or non-string member leaves the earlier entry as it was.
    if (value != nullptr && value->is_string()) document.metadata.insert_or_assign(std::string(key), *value);
  }
}

// Raises only failures of the exchange. A refused status or a broken body comes back inside the
// reply, and the caller has to check the status before using the body.
http::Reply get_reply(const service::Client& client, std::string url, std::vector<http::Header> headers) {
  return client.exchange(
      http::Request{.method = "GET", .url = std::move(url), .headers = std::move(headers), .body = {}},
      service::Call{.raise = raise_http});
}

http::Reply send_json(const service::Client& client, std::string method, std::string url,
                      std::vector<http::Header> headers, std::string body) {
  // Added here for every request, so callers should leave the content type out of `headers`.
  headers.push_back({"Content-Type", "application/json"});
  return client.exchange(http::Request{.method = std::move(method), .url = std::move(url),
                                       .headers = std::move(headers), .body = std::move(body)},
                         service::Call{.raise = raise_http});
}

// The Call is initialised straight from the view, so the text behind `lead` should outlive it.
service::Call refused_call(std::string_view lead) { return service::Call{.status_lead = lead, .raise = raise_message}; }

// Does not look at the status: call it only after a success check, or a JSON error reply would be
// returned as if it were the result.
core::Json read_json(const http::Reply& reply) {
  if (reply.body_error) throw LoaderError::http(*reply.body_error);
  try {
    return core::parse_json(reply.body);
  } catch (const core::JsonError& error) {
    // throw_decoding never returns, so no path leaves the function without a value.
    throw_decoding(error.what());
  }
}

void warn_truncated(const char* target, std::string_view what, std::string_view item) {
  TARNWICK_WARN(target, "only the first page was read", {"what", std::string(what)}, {"item", std::string(item)});
}

}  // namespace tarnwick::loaders::services
