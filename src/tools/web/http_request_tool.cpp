/*
 * Turns a model's arguments into one HTTP request and the reply into a JSON result. Method, URL
 * and host are checked before the call waits for memory room, so a refused call takes none. The
 * room is a permit from a semaphore that concurrent calls share: it is taken for a whole reply,
 * cut down to the body's size, and handed out with the result. The client is built once at
 * construction and carries the timeout, the redirect and body limits and the egress guard.
 */
#include <unicode/ustring.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>

#include "tarnwick/core/error.hpp"
#include "tarnwick/http/egress.hpp"
#include "tarnwick/text/boundaries.hpp"
#include "tarnwick/text/utf8.hpp"
#include "tarnwick/tools/web/web_tools.hpp"
#include "web_client.hpp"

namespace tarnwick::tools::web {
namespace {

using core::Json;

constexpr std::uint32_t kMaxRedirects = 5;

}  // namespace

// The text unchanged when it is not UTF-8.
std::string method_upper_case(std::string_view text) {
  if (text::is_ascii(text)) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char byte) { return (byte >= 'a' && byte <= 'z') ? static_cast<char>(byte - 32) : byte; });
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  // A sizing pass: with no destination ICU only reports the length needed, and it signals that
  // with the buffer overflow status, which is therefore not a failure here. Malformed UTF-8 gives
  // a different failure, and the text goes back unchanged.
  u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string(text);
  std::u16string wide(static_cast<std::size_t>(length), u'\0');
  // ICU functions return at once when the status passed in already holds a failure, so the
  // overflow from the sizing pass must be cleared.
  status = U_ZERO_ERROR;
  u_strFromUTF8(wide.data(), length, nullptr, text.data(), static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return std::string(text);
  // Full upper-casing can turn one UTF-16 unit into as many as three, and one more is left for the
  // terminator: the 6 units of "straße" get a buffer of 19, and "STRASSE" uses 7.
  std::u16string upper(wide.size() * 3 + 1, u'\0');
  // The empty locale is ICU's root locale, so the result does not vary with the process's default
  // one, such as Turkish with its dotted capital I.
  const int32_t upper_length = u_strToUpper(upper.data(), static_cast<int32_t>(upper.size()), wide.data(),
                                            static_cast<int32_t>(wide.size()), "", &status);
  if (U_FAILURE(status)) return std::string(text);
  // One UTF-16 unit needs at most three UTF-8 bytes (a surrogate pair needs four for its two
  // units), so this cannot overflow; the resize below trims the excess.
  std::string out(static_cast<std::size_t>(upper_length) * 3, '\0');
  int32_t out_length = 0;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_length, upper.data(), upper_length, &status);
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<std::size_t>(out_length));
  return out;
}

namespace {

// The characters HTTP allows in a token. Space, colon, CR and LF are not among them, so an
// accepted method cannot break up the request line.
bool is_token_character(char byte) {
  if ((byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(byte) != std::string_view::npos;
}

// An empty value passes; DEL (127) and bytes from 128 up do not.
bool is_visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char byte) {
    const auto code = static_cast<unsigned char>(byte);
    return byte == '\t' || (code >= 32 && code <= 126);
  });
}

std::string lowercase(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char byte) { return (byte >= 'A' && byte <= 'Z') ? static_cast<char>(byte + 32) : byte; });
  return out;
}

// A guard that rejects its policy throws std::invalid_argument, which becomes the "http build: "
// error here.
service::Client request_client(const HttpRequestConfig& config) {
  service::ClientOptions options;
  options.timeout = config.timeout;
  options.max_redirects = kMaxRedirects;
  options.max_body_bytes = kMaxReplyBytes;
  try {
    // The allow-list holds for every redirect too, not only the first URL.
    options.egress_guard =
        std::make_shared<const http::EgressGuard>(http::EgressPolicy{config.allowed_hosts, config.allowed_private});
  } catch (const std::invalid_argument& error) {
    throw core::Error::other(fmt::format("http build: {}", error.what()));
  }
  return build_client(std::move(options), "http");
}

}  // namespace

// Builds a guard with no host list and discards it, so the entries are judged by the same code
// that will later enforce them.
std::optional<std::string> private_allowance_problem(const std::vector<std::string>& entries) {
  try {
    const http::EgressGuard guard(http::EgressPolicy{{}, entries});
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
  return std::nullopt;
}

// The client is built from config_, not from the moved-from parameter, which relies on config_
// being declared before client_.
HttpRequestTool::HttpRequestTool(HttpRequestConfig config)
    : config_(std::move(config)), client_(request_client(config_)) {}

core::ToolSchema HttpRequestTool::schema() const {
  std::string methods;
  for (const std::string& method : config_.allowed_methods) {
    if (!methods.empty()) methods += ", ";
    methods += method;
  }
  Json parameters = {
      {"type", "object"},
      {"properties",
       {{"method", {{"type", "string"}, {"description", "HTTP method (GET/POST/etc)."}}},
        {"url", {{"type", "string"}, {"description", "Full URL."}}},
        {"headers",
         {{"type", "object"},
          {"description", "Optional header map."},
          {"additionalProperties", {{"type", "string"}}}}},
        {"body", {{"description", "Optional JSON request body (for POST/PUT/PATCH)."}}}}},
      {"required", {"method", "url"}}};
  return core::ToolSchema{
      "http_request",
      fmt::format("Make an HTTP request. Allowed methods: {}. Returns {{status, headers, body}}. Body is parsed as "
                  "JSON when possible.",
                  methods),
      std::move(parameters)};
}

// The temporary HeldResult, and the permit in it, ends with this statement, so on this path the
// room is given back as the JSON is returned.
Json HttpRequestTool::do_run(Json arguments) { return std::move(*do_run_held(std::move(arguments)).value); }

core::HeldResult HttpRequestTool::do_run_held(Json arguments) {
  // Arguments that are not an object take the end iterator and fail as a missing `method`; past
  // this check the later lookups can rely on an object.
  const auto method_value = arguments.is_object() ? arguments.find("method") : arguments.end();
  if (method_value == arguments.end() || !method_value->is_string()) {
    throw core::Error::invalid_input("http_request: missing `method`");
  }
  const std::string method = method_upper_case(method_value->get<std::string>());
  // The comparison is exact after upper-casing: "get" matches a configured "GET", but an entry
  // configured as "get" would never match.
  if (!config_.allowed_methods.contains(method)) {
    throw core::Error::invalid_input(fmt::format("http_request: method `{}` not in allowlist", method));
  }
  const auto url_value = arguments.find("url");
  if (url_value == arguments.end() || !url_value->is_string()) {
    throw core::Error::invalid_input("http_request: missing `url`");
  }
  const std::string url = url_value->get<std::string>();
  if (!config_.allowed_hosts.empty()) {
    const std::optional<std::string> host = http::EgressGuard::host_of(url);
    // Only the configured entry is lowered, so this relies on host_of giving the host in lower
    // case. The match is on the whole name, and a URL without a readable host is refused before
    // *host is read.
    const auto is_host = [&](const std::string& allowed) { return lowercase(allowed) == *host; };
    const bool is_allowed = host && std::any_of(config_.allowed_hosts.begin(), config_.allowed_hosts.end(), is_host);
    if (!is_allowed) throw core::Error::invalid_input(fmt::format("http_request: host not in allowlist (url={})", url));
  }
  // The allow-list may itself hold a name that is no HTTP token, such as "MY METHOD". The empty
  // name needs its own test because all_of is true for no characters.
  if (method.empty() || !std::all_of(method.begin(), method.end(), is_token_character)) {
    throw core::Error::invalid_input("http_request: bad method: invalid HTTP method");
  }
  http::Request request;
  request.method = method;
  request.url = url;
  const auto headers = arguments.find("headers");
  if (headers != arguments.end() && headers->is_object()) {
    for (const auto& [name, value] : headers->items()) {
      // Whatever the model sends may be a secret: none of it follows a
      // redirect to another origin.
      if (value.is_string()) request.headers.push_back(http::Header{name, value.get<std::string>(), true});
    }
  }
  const auto body = arguments.find("body");
  // A JSON null counts as no body. Anything else is sent as JSON text, so the string hi goes out
  // with its quotes.
  if (body != arguments.end() && !body->is_null()) {
    request.body = core::to_json_text(*body);
    if (!http::find_header(request.headers, "content-type")) {
      request.headers.push_back(http::Header{"Content-Type", "application/json", false});
    }
  }
  // The reply's size is unknown until it has arrived, so the full limit is reserved: with 16 MiB
  // out of 64 MiB each, a fifth call waits while four are in flight.
  runtime::SemaphorePermit room = room_for_replies_.acquire(kMaxReplyBytes);
  http::Reply reply = client_.exchange(std::move(request), service::Call{.send_lead = "http_request send: "});
  if (reply.body_error) throw core::Error::other(fmt::format("http_request body: {}", *reply.body_error));
  // The size must be read before the body is moved from below.
  room.release_beyond(reply.body.size());
  Json response_headers = Json::object();
  for (const http::Header& header : reply.headers) {
    // Names are lowered, so when a header repeats, the last accepted value replaces the earlier
    // ones.
    if (is_visible_ascii(header.value)) response_headers[lowercase(header.name)] = header.value;
  }
  // The body itself becomes the result's text: a copy would hold a second
  // body's worth of memory that no budget counts.
  std::string text = text::is_valid_utf8(reply.body) ? std::move(reply.body) : text::to_utf8_lossy(reply.body);
  Json parsed_body;
  try {
    parsed_body = core::parse_json(text);
  } catch (const core::JsonError&) {
    parsed_body = std::move(text);
  }
  Json result = {{"body", std::move(parsed_body)}, {"headers", std::move(response_headers)}, {"status", reply.status}};
  // The permit has to leave with the result: kept as a local, it would free the room while the
  // body is still in memory.
  return core::HeldResult{std::move(result), std::move(room)};
}

}  // namespace tarnwick::tools::web
