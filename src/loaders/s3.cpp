/*
 * Lists a bucket page by page over signed HTTP requests and turns the objects that pass the
 * filters into documents. S3Loader::load drives it all: it signs and sends a listing, cuts the
 * reply into Contents elements by plain text search, filters by size, key and extension, and
 * fetches each remaining object before it looks at the next. A failed listing, a transport failure
 * or a body that breaks off ends the load with a LoaderError, while an object that is refused, too
 * large or not UTF-8 is skipped.
 */
#include "tarnwick/loaders/s3.hpp"

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tarnwick/http/client.hpp"
#include "tarnwick/http/status.hpp"
#include "tarnwick/text/text_rules.hpp"
#include "tarnwick/trace/trace.hpp"

namespace tarnwick::loaders {

namespace {

constexpr const char kTarget[] = "tarnwick_loaders::s3";

// One entry of a listing. A field the reply leaves out keeps its default, so a zero size can also
// mean that no usable size was sent.
struct ListedObject {
  std::string key;
  std::uint64_t size = 0;
  std::string last_modified;
  std::string etag;
};

// Accepts decimal digits with at most one leading "+". Missing, malformed or overflowing text
// gives 0, which passes the size filter in load; the bound on the object's body then still
// applies.
std::uint64_t parse_size(std::optional<std::string_view> text) {
  if (!text) return 0;
  std::string_view digits = *text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return error == std::errc() && end == digits.data() + digits.size() ? value : 0;
}

// The endpoint's host and port: the scheme removed, cut at the first "/".
std::string signing_host(std::string_view base) {
  if (base.starts_with("https://")) {
    base.remove_prefix(8);
  } else if (base.starts_with("http://")) {
    base.remove_prefix(7);
  }
  return std::string(base.substr(0, base.find('/')));
}

// Signs one GET with an empty body at the current time, so the headers are made anew for each
// send. `host`, `path` and `query` must be exactly what goes on the wire, already encoded, because
// the signature covers them.
std::vector<http::Header> signed_headers(const S3Settings& settings, const std::string& host, const std::string& path,
                                         const std::string& query) {
  const aws::SignedHeaders signed_request = aws::sign_request(
      settings.credentials, aws::SigningRequest{.method = "GET", .host = host, .path = path, .query = query,
                                                .body = "", .headers = {}, .region = settings.region,
                                                .service = "s3", .time = std::chrono::system_clock::now()});
  std::vector<http::Header> headers = {
      {"host", host},
      {"x-amz-content-sha256", signed_request.content_sha256},
      {"x-amz-date", signed_request.amz_date},
      {"authorization", signed_request.authorization, true},
  };
  if (signed_request.security_token) headers.push_back({"x-amz-security-token", *signed_request.security_token, true});
  return headers;
}

// A refused listing's body, as the error text quotes it: at most about 1 KiB,
// and never the session token, which a SignatureDoesNotMatch document echoes
// inside the canonical request it shows.
std::string quoted_error_body(const S3Settings& settings, std::string_view body) {
  constexpr std::size_t kQuotedBytes = 1024;
  std::string quoted(text::prefix_on_boundary(body, kQuotedBytes));
  if (quoted.size() < body.size()) quoted += fmt::format("... [cut: body longer than {} bytes]", kQuotedBytes);
  // An empty token is left out because find would match it at every position and the loop would
  // not end.
  if (const auto& token = settings.credentials.session_token; token && !token->empty()) {
    for (std::size_t found = quoted.find(*token); found != std::string::npos; found = quoted.find(*token, found)) {
      quoted.replace(found, token->size(), "[redacted]");
    }
  }
  return quoted;
}

}  // namespace

// Finds the first element of that name written without attributes and returns its raw text,
// entities still encoded. The view points into `xml`, which must outlive it. An empty element
// gives an empty view, a missing opening or closing tag nullopt.
std::optional<std::string_view> s3_xml_text(std::string_view xml, std::string_view tag) {
  const std::string open = fmt::format("<{}>", tag);
  const std::string close = fmt::format("</{}>", tag);
  const std::size_t begin = xml.find(open);
  if (begin == std::string_view::npos) return std::nullopt;
  const std::size_t inner = begin + open.size();
  const std::size_t end = xml.find(close, inner);
  if (end == std::string_view::npos) return std::nullopt;
  return xml.substr(inner, end - inner);
}

// Decodes in one pass and never reads its own output again, so "&amp;lt;" becomes "&lt;" and not
// "<". An entity it does not know keeps its "&" as it stands, and the scan goes on right behind
// it.
std::string decode_xml_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t amp = text.find('&', at);
    if (amp == std::string_view::npos) break;
    out.append(text.substr(at, amp - at));
    const std::size_t semicolon = text.find(';', amp);
    const std::string_view name =
        semicolon == std::string_view::npos ? std::string_view() : text.substr(amp + 1, semicolon - amp - 1);
    std::optional<char32_t> decoded;
    if (name == "amp") decoded = U'&';
    else if (name == "lt") decoded = U'<';
    else if (name == "gt") decoded = U'>';
    else if (name == "quot") decoded = U'"';
    else if (name == "apos") decoded = U'\'';
    else if (name.size() > 1 && name.front() == '#') {
      // For "&#x41;" the digits are "41" in base 16, which is "A"; "&#65;" gives the same in base
      // 10.
      const bool is_hex = name[1] == 'x';
      const std::string_view digits = name.substr(is_hex ? 2 : 1);
      std::uint32_t value = 0;
      const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, is_hex ? 16 : 10);
      // The number must use up all the digits and be a Unicode scalar value; surrogates are
      // refused because UTF-8 cannot encode them.
      if (!digits.empty() && error == std::errc() && end == digits.data() + digits.size() && value <= 0x10FFFF &&
          !(value >= 0xD800 && value <= 0xDFFF)) {
        decoded = static_cast<char32_t>(value);
      }
    }
    if (decoded) {
      text::append_utf8(out, *decoded);
      at = semicolon + 1;
    } else {
      out.push_back('&');
      at = amp + 1;
    }
  }
  out.append(text.substr(std::min(at, text.size())));
  return out;
}

// Gives the form load compares with: "TXT" and ".txt" both become ".txt". load folds the key but
// not the extensions, so an entry with capitals would never match.
std::string S3Loader::normalized_extension(std::string extension) {
  extension = text::fold_ascii(extension);
  if (extension.empty() || extension.front() != '.') extension.insert(extension.begin(), '.');
  return extension;
}

Documents S3Loader::load() const {
  const S3Settings& settings = settings_;
  const std::string base =
      settings.base_url ? *settings.base_url : fmt::format("https://s3.{}.amazonaws.com", settings.region);
  const std::string host = signing_host(base);
  const std::string bucket_path = "/" + settings.bucket;
  // S3 returns at most 1000 keys a page. A `max_files` of 0 still asks for one key, and 5000 asks
  // for 1000 at a time.
  const std::uint64_t page_size = std::clamp<std::uint64_t>(settings.max_files, 1, 1000);

  // Signed requests go to the origin they were signed for, path as signed.
  http::ClientOptions list_options;
  list_options.timeout = settings.timeout;
  list_options.max_redirects = 0;
  list_options.is_path_as_is = true;
  http::ClientOptions get_options = list_options;
  // An object body is bounded while it arrives, one byte past the limit
  // telling an object that is larger than its listing said.
  get_options.max_body_bytes = settings.max_file_size_bytes >= SIZE_MAX - 1
                                   ? 0
                                   : static_cast<std::size_t>(settings.max_file_size_bytes) + 1;
  std::optional<http::Client> list_client, get_client;
  try {
    list_client.emplace(list_options);
    get_client.emplace(get_options);
  } catch (const std::exception& error) {
    throw LoaderError::message(fmt::format("s3 build: {}", error.what()));
  }

  Documents documents;
  std::optional<std::string> token;
  std::unordered_set<std::string> seen_tokens;
  for (std::uint64_t page = 0;; ++page) {
    if (page == kMaxS3ListPages) {
      TARNWICK_WARN(kTarget, "s3 listing stopped after too many pages", {"pages", page});
      break;
    }
    std::vector<std::string> parameters = {"list-type=2", fmt::format("max-keys={}", page_size)};
    if (settings.prefix) parameters.push_back("prefix=" + aws::uri_encode_segment(*settings.prefix));
    if (token) parameters.push_back("continuation-token=" + aws::uri_encode_segment(*token));
    // The signature needs the parameters in sorted order, and the same string is signed and sent.
    // With all four present the order is continuation-token, list-type, max-keys, prefix.
    std::sort(parameters.begin(), parameters.end());
    std::string query;
    for (const std::string& parameter : parameters) {
      if (!query.empty()) query.push_back('&');
      query += parameter;
    }
    http::Reply reply;
    try {
      reply = list_client->send(http::Request{.method = "GET",
                                              .url = fmt::format("{}{}?{}", base, bucket_path, query),
                                              .headers = signed_headers(settings, host, bucket_path, query),
                                              .body = {}});
    } catch (const http::TransportError& error) {
      throw LoaderError::message(fmt::format("s3 list send: {}", error.what()));
    }
    // Comes before the status check, so a refused listing whose body broke off is reported as a
    // read failure.
    if (reply.body_error) throw LoaderError::message(fmt::format("s3 list read: {}", *reply.body_error));
    if (reply.status < 200 || reply.status > 299) {
      throw LoaderError::message(fmt::format("s3 list {}: {}", reply.status, quoted_error_body(settings, reply.body)));
    }
    const std::string_view body = reply.body;

    std::size_t at = 0;
    for (;;) {
      const std::size_t open = body.find("<Contents>", at);
      if (open == std::string_view::npos) break;
      // 10 and 11 are the lengths of the two tags. `at` moves past the element before any
      // `continue`, so a skipped object is not read again.
      const std::size_t inner = open + 10;
      const std::size_t close = body.find("</Contents>", inner);
      if (close == std::string_view::npos) break;
      at = close + 11;
      // Only finished documents count towards `max_files`; skipped objects do not. Checking ahead
      // of the next object also makes a limit of 0 return an empty list.
      if (documents.size() >= settings.max_files) return documents;
      const std::string_view element = body.substr(inner, close - inner);
      ListedObject object;
      if (const auto key = s3_xml_text(element, "Key")) object.key = decode_xml_text(*key);
      if (object.key.empty()) continue;
      object.size = parse_size(s3_xml_text(element, "Size"));
      if (const auto modified = s3_xml_text(element, "LastModified")) object.last_modified = decode_xml_text(*modified);
      if (const auto etag = s3_xml_text(element, "ETag")) {
        // Entities are decoded first, since the quotes around an ETag may arrive as "&quot;". For
        // a quoted abc, `first` is 1 and `last` is 3, which leaves the 3 characters between the
        // quotes.
        std::string decoded = decode_xml_text(*etag);
        const std::size_t first = decoded.find_first_not_of('"');
        const std::size_t last = decoded.find_last_not_of('"');
        object.etag = first == std::string::npos ? std::string() : decoded.substr(first, last - first + 1);
      }
      if (object.size > settings.max_file_size_bytes) continue;
      // A plain, case-sensitive search anywhere in the key: "tmp" excludes "a/tmpfile" too. The
      // extension test below ignores ASCII case instead.
      const bool is_excluded = std::any_of(settings.exclude_paths.begin(), settings.exclude_paths.end(),
                                           [&](const std::string& part) { return object.key.find(part) != std::string::npos; });
      if (is_excluded) continue;
      if (!settings.extensions.empty()) {
        const std::string lowered = text::fold_ascii(object.key);
        const bool is_wanted = std::any_of(settings.extensions.begin(), settings.extensions.end(),
                                           [&](const std::string& extension) { return lowered.ends_with(extension); });
        if (!is_wanted) continue;
      }

      // The encoded path is used for both the signature and the URL, while the id and metadata
      // keep the key as decoded.
      const std::string path = bucket_path + "/" + aws::uri_encode_path(object.key);
      http::Reply object_reply;
      try {
        object_reply = get_client->send(http::Request{.method = "GET",
                                                      .url = base + path,
                                                      .headers = signed_headers(settings, host, path, ""),
                                                      .body = {}});
      } catch (const http::TransportError& error) {
        throw LoaderError::message(fmt::format("s3 get send: {}", error.what()));
      }
      // Tested before `body_error`, so that a body stopped at the bound skips the object instead
      // of failing the load.
      if (object_reply.is_body_over_limit) {
        TARNWICK_WARN(kTarget, "s3 object larger than max_file_size_bytes; skipping", {"key", object.key});
        continue;
      }
      if (object_reply.body_error) {
        throw LoaderError::message(fmt::format("s3 get read: {}", *object_reply.body_error));
      }
      if (object_reply.status < 200 || object_reply.status > 299) {
        TARNWICK_WARN(kTarget, "s3 get failed; skipping", {"key", object.key},
                      {"status", static_cast<std::int64_t>(object_reply.status)});
        continue;
      }
      if (!text::is_valid_utf8(object_reply.body)) {
        TARNWICK_DEBUG(kTarget, "s3: non-UTF-8 object, skipping", {"key", object.key});
        continue;
      }
      core::Document document;
      const std::string id = fmt::format("s3://{}/{}", settings.bucket, object.key);
      document.content = std::move(object_reply.body);
      document.id = id;
      document.metadata.emplace("key", core::Json(object.key));
      document.metadata.emplace("size", core::Json(object.size));
      document.metadata.emplace("last_modified", core::Json(object.last_modified));
      document.metadata.emplace("etag", core::Json(object.etag));
      document.metadata.emplace("bucket", core::Json(settings.bucket));
      document.metadata.emplace("source", core::Json(id));
      documents.push_back(std::move(document));
    }

    // A missing flag counts as the last page.
    const auto truncated = s3_xml_text(body, "IsTruncated");
    if (!truncated || text::fold_ascii(text::trim(*truncated)) != "true") break;
    if (documents.size() >= settings.max_files) break;
    const auto next = s3_xml_text(body, "NextContinuationToken");
    if (!next) break;
    std::string next_token = decode_xml_text(*next);
    // A token seen before would lead through the same pages again, so the loop ends with what it
    // has.
    if (!seen_tokens.insert(next_token).second) {
      TARNWICK_WARN(kTarget, "s3 listing repeated a continuation token; stopping", {"pages", page + 1});
      break;
    }
    token = std::move(next_token);
  }
  return documents;
}

}  // namespace tarnwick::loaders
