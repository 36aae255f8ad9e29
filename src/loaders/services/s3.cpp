/*
 * Loads the objects of one S3 bucket as documents, page by page. S3Loader::load drives the work:
 * it opens an S3Session, asks it for a page of listing XML, cuts that into elements, turns each
 * into a ListedObject, filters it with is_wanted and passes the rest to S3Session::fetch. Each
 * request is signed on its own over the same host, path and query that its URL is built from, so
 * these must not be altered between signing and sending. A failed listing ends the load with an
 * exception, while an object that is refused, too large or not UTF-8 is merely skipped. Each page
 * supplies the continuation token for the next, so pages are read in sequence.
 */
#include "tarnwick/loaders/services/s3.hpp"

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "service_client.hpp"
#include "tarnwick/http/client.hpp"
#include "tarnwick/service/client.hpp"
#include "tarnwick/http/status.hpp"
#include "tarnwick/text/text_rules.hpp"
#include "tarnwick/trace/trace.hpp"

namespace tarnwick::loaders::services {

namespace {

constexpr const char kS3Target[] = "tarnwick_loaders::s3";

// A tag that the listing element lacks leaves its field at the default; an empty key therefore
// means an entry that cannot be fetched, and is_wanted drops it.
struct ListedObject {
  std::string key;
  std::uint64_t size = 0;
  std::string last_modified;
  std::string etag;
};

// Lenient on purpose of the caller's flow: missing, empty, non-numeric or overflowing text all
// give 0. Such an object passes the size test in is_wanted, and the body bound of the session's
// get client applies when it is fetched.
std::uint64_t parse_size(std::optional<std::string_view> text) {
  if (!text) return 0;
  std::string_view digits = *text;
  // from_chars accepts no leading plus, so one is taken off: "+12" reads as 12, while "++12" fails
  // the digit test below and gives 0.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A number past 64 bits, such as 18446744073709551616, sets `error` and yields 0 rather than a
  // wrapped size.
  return error == std::errc() && end == digits.data() + digits.size() ? value : 0;
}

// `path` and `query` must already be encoded exactly as they appear in the URL. The signing time
// is read on each call, so the headers belong to one request and are not kept for the next. The
// signed body is empty, which fits the GET requests made here.
std::vector<http::Header> signed_headers(const S3Settings& settings, const std::string& host, const std::string& path,
                                         const std::string& query) {
  const aws::SignedHeaders signed_request = aws::sign_request(
      settings.credentials, aws::SigningRequest{.method = "GET", .host = host, .path = path, .query = query,
                                                .body = "", .headers = {}, .region = settings.region,
                                                .service = "s3", .time = std::chrono::system_clock::now()});
  // The third value, where given, marks a header as carrying a credential.
  std::vector<http::Header> headers = {
      {"host", host},
      {"x-amz-content-sha256", signed_request.content_sha256},
      {"x-amz-date", signed_request.amz_date},
      {"authorization", signed_request.authorization, true},
  };
  if (signed_request.security_token) headers.push_back({"x-amz-security-token", *signed_request.security_token, true});
  return headers;
}

}  // namespace

// A plain text search, not a parser: it takes the first opening tag written without attributes and
// the first closing tag after it. "<Size>12</Size>" with the tag "Size" gives "12", an empty
// element gives an empty view, and a missing opening or closing tag gives nullopt. The view points
// into `xml`, which must outlive it, and its references are still encoded.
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

// Works in one pass from left to right and never rereads its own output, so "&amp;lt;" becomes the
// text "&lt;" and not "<".
std::string decode_xml_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t amp = text.find('&', at);
    if (amp == std::string_view::npos) break;
    out.append(text.substr(at, amp - at));
    // Without a semicolon the name stays empty, matches no reference, and the ampersand is copied
    // as ordinary text.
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
      // "&#x41;" and "&#65;" both give "A". Only a lower-case x selects base 16.
      const bool is_hex = name[1] == 'x';
      const std::string_view digits = name.substr(is_hex ? 2 : 1);
      std::uint32_t value = 0;
      const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, is_hex ? 16 : 10);
      // The digits must be used up completely, so "&#65z;" stays as written. Surrogates and values
      // above 0x10FFFF are no Unicode characters and have no valid UTF-8 form, so they stay as
      // text too.
      if (!digits.empty() && error == std::errc() && end == digits.data() + digits.size() && value <= 0x10FFFF &&
          !(value >= 0xD800 && value <= 0xDFFF)) {
        decoded = static_cast<char32_t>(value);
      }
    }
    if (decoded) {
      text::append_utf8(out, *decoded);
      at = semicolon + 1;
    } else {
      // Only the ampersand is consumed, not the text up to the semicolon. In "a & b &lt; c" the
      // first candidate name is " b &lt"; resuming right after the first ampersand lets the real
      // reference behind it still be decoded, giving "a & b < c".
      out.push_back('&');
      at = amp + 1;
    }
  }
  // Adds what follows the last ampersand handled, or the whole text if there was none. When the
  // text ends in a reference, `at` equals its size and the tail is empty.
  out.append(text.substr(std::min(at, text.size())));
  return out;
}

// "PDF" and ".Pdf" both become ".pdf". is_wanted folds only the key's case, so an extension has to
// be in this form to match. An empty extension becomes ".".
std::string S3Loader::normalized_extension(std::string extension) {
  extension = text::fold_ascii(extension);
  if (extension.empty() || extension.front() != '.') extension.insert(extension.begin(), '.');
  return extension;
}

namespace {

// A client of one load: signed requests go to the origin they were signed
// for, path as signed; the keys stay out of every failure text.
service::Client s3_client(const S3Settings& settings, const std::string& base, std::size_t max_body_bytes) {
  service::Credentials credentials;
  credentials.add(settings.credentials.secret_access_key);
  // A session token of any length: the store echoes it back in a refused signature.
  if (settings.credentials.session_token) credentials.add(*settings.credentials.session_token, 1);
  return service::Client(service::ClientOptions{.base_url = base,
                                                .timeout = settings.timeout,
                                                .max_redirects = 0,
                                                .max_body_bytes = max_body_bytes,
                                                .is_path_as_is = true,
                                                .credentials = std::move(credentials),
                                                .wording = {.raise = raise_message, .build_lead = "s3 build: ",
                                                            .quoted_body_bytes = kQuotedServiceBodyBytes}});
}

// One load's connection to the store: its endpoint, its two clients and the
// requests it makes.
class S3Session {
 public:
  // The initialisers run in the order the members are declared: host_ and both clients read base_,
  // so base_ has to stay ahead of them. The size limit is raised by one only when it is below
  // SIZE_MAX - 1, so neither the cast nor the sum can wrap.
  explicit S3Session(const S3Settings& settings)
      : settings_(settings),
        base_(settings.base_url ? *settings.base_url : fmt::format("https://s3.{}.amazonaws.com", settings.region)),
        host_(aws::host_of(base_)),
        bucket_path_("/" + settings.bucket),
        list_client_(s3_client(settings, base_, 0)),
        // An object body is bounded while it arrives, one byte past the limit
        // telling an object that is larger than its listing said.
        get_client_(s3_client(settings, base_,
                              settings.max_file_size_bytes >= SIZE_MAX - 1
                                  ? 0
                                  : static_cast<std::size_t>(settings.max_file_size_bytes) + 1)) {}

  // The body of one listing page.
  std::string list(const std::optional<std::string>& token) {
    // A page holds 1 to 1000 keys: a max_files of 250 asks for 250, 5000 asks for 1000, and 0
    // still asks for 1, since the service takes no larger page and an empty one would serve
    // nothing.
    const std::uint64_t page_size = std::clamp<std::uint64_t>(settings_.max_files, 1, 1000);
    std::vector<std::string> parameters = {"list-type=2", fmt::format("max-keys={}", page_size)};
    if (settings_.prefix) parameters.push_back("prefix=" + aws::uri_encode_segment(*settings_.prefix));
    if (token) parameters.push_back("continuation-token=" + aws::uri_encode_segment(*token));
    // One string, sorted by bytes, is both the query signed and the query sent.
    std::sort(parameters.begin(), parameters.end());
    // With a token and a prefix, the sorted query has the order continuation-token, list-type,
    // max-keys, prefix.
    std::string query;
    for (const std::string& parameter : parameters) {
      if (!query.empty()) query.push_back('&');
      query += parameter;
    }
    http::Reply reply = list_client_.exchange(http::Request{.method = "GET",
                                                            .url = fmt::format("{}{}?{}", base_, bucket_path_, query),
                                                            .headers = signed_headers(settings_, host_, bucket_path_, query),
                                                            .body = {}},
                                              service::Call{.send_lead = "s3 list send: "});
    // Tested before the status, so a refused request whose body broke off is reported as a read
    // failure.
    if (reply.body_error) throw LoaderError::message(fmt::format("s3 list read: {}", *reply.body_error));
    // A SignatureDoesNotMatch document echoes the session token inside the
    // canonical request it shows: the client's quote keeps it out.
    if (reply.status < 200 || reply.status > 299) {
      list_client_.fail_status(reply, service::Call{.status_lead = "s3 list ", .status_form = service::StatusForm::kCode});
    }
    return std::move(reply.body);
  }

  // The object's document, or nullopt for an object that is skipped.
  std::optional<core::Document> fetch(const ListedObject& object) {
    // The encoded path is used for both signature and URL; the raw key is kept for the id, the
    // metadata and the log.
    const std::string path = bucket_path_ + "/" + aws::uri_encode_path(object.key);
    http::Reply reply = get_client_.exchange(
        http::Request{.method = "GET", .url = base_ + path, .headers = signed_headers(settings_, host_, path, ""), .body = {}},
        service::Call{.send_lead = "s3 get send: "});
    // Tested ahead of body_error, because an oversized object costs only itself, whereas a body
    // that broke off ends the whole load.
    if (reply.is_body_over_limit) {
      TARNWICK_WARN(kS3Target, "s3 object larger than max_file_size_bytes; skipping", {"key", object.key});
      return std::nullopt;
    }
    // Throws instead of skipping, so an object cut short in transit never becomes a document.
    if (reply.body_error) throw LoaderError::message(fmt::format("s3 get read: {}", *reply.body_error));
    // Unlike in list(), a refusal here concerns one object. One deleted after it was listed, for
    // instance, answers 404 and the load goes on.
    if (reply.status < 200 || reply.status > 299) {
      TARNWICK_WARN(kS3Target, "s3 get failed; skipping", {"key", object.key},
                    {"status", static_cast<std::int64_t>(reply.status)});
      return std::nullopt;
    }
    if (!text::is_valid_utf8(reply.body)) {
      TARNWICK_DEBUG(kS3Target, "s3: non-UTF-8 object, skipping", {"key", object.key});
      return std::nullopt;
    }
    core::Document document;
    const std::string id = fmt::format("s3://{}/{}", settings_.bucket, object.key);
    document.content = std::move(reply.body);
    document.id = id;
    document.metadata.emplace("key", core::Json(object.key));
    // The size the listing stated, not the length of the body; it is 0 when the listing gave no
    // readable number.
    document.metadata.emplace("size", core::Json(object.size));
    document.metadata.emplace("last_modified", core::Json(object.last_modified));
    document.metadata.emplace("etag", core::Json(object.etag));
    document.metadata.emplace("bucket", core::Json(settings_.bucket));
    document.metadata.emplace("source", core::Json(id));
    return document;
  }

 private:
  // Borrowed from the S3Loader whose load() creates the session, so the session must not outlive
  // that call.
  const S3Settings& settings_;
  std::string base_;
  std::string host_;
  std::string bucket_path_;
  // The clients differ only in their body bound: a small limit on object size must not cut off a
  // listing page.
  service::Client list_client_;
  service::Client get_client_;
};

// One <Contents> element's entry; XML references in its texts decoded.
ListedObject read_listed_object(std::string_view element) {
  ListedObject object;
  if (const auto key = s3_xml_text(element, "Key")) object.key = decode_xml_text(*key);
  object.size = parse_size(s3_xml_text(element, "Size"));
  if (const auto modified = s3_xml_text(element, "LastModified")) object.last_modified = decode_xml_text(*modified);
  if (const auto etag = s3_xml_text(element, "ETag")) {
    const std::string decoded = decode_xml_text(*etag);
    // The listing wraps the tag in quotes, often as references, so decoding has to come before
    // trimming. For "abc" in quotes, first is 1 and last is 3, which keeps three characters; a
    // value of nothing but quotes becomes empty.
    const std::size_t first = decoded.find_first_not_of('"');
    const std::size_t last = decoded.find_last_not_of('"');
    object.etag = first == std::string::npos ? std::string() : decoded.substr(first, last - first + 1);
  }
  return object;
}

// Decides from the listing alone, before any request for the object. Exclusions win over
// extensions and match case-sensitively anywhere in the key: "tmp/" drops "a/tmp/b.txt".
bool is_wanted(const S3Settings& settings, const ListedObject& object) {
  if (object.key.empty() || object.size > settings.max_file_size_bytes) return false;
  const auto contains = [&](const std::string& part) { return object.key.find(part) != std::string::npos; };
  if (std::any_of(settings.exclude_paths.begin(), settings.exclude_paths.end(), contains)) return false;
  if (settings.extensions.empty()) return true;
  const std::string lowered = text::fold_ascii(object.key);
  return std::any_of(settings.extensions.begin(), settings.extensions.end(),
                     [&](const std::string& extension) { return lowered.ends_with(extension); });
}

}  // namespace

// Reaching max_files, the page cap or a repeated token returns what was gathered so far; an
// exception from the session discards it.
Documents S3Loader::load() const {
  S3Session session(settings_);
  Documents documents;
  std::optional<std::string> token;
  std::unordered_set<std::string> seen_tokens;
  for (std::uint64_t page = 0;; ++page) {
    // Checked before the request, so at most kMaxS3ListPages pages are fetched.
    if (page == kMaxS3ListPages) {
      TARNWICK_WARN(kS3Target, "s3 listing stopped after too many pages", {"pages", page});
      break;
    }
    const std::string body = session.list(token);
    constexpr std::string_view kOpen = "<Contents>", kClose = "</Contents>";
    for (std::size_t at = body.find(kOpen); at != std::string::npos; at = body.find(kOpen, at)) {
      const std::size_t inner = at + kOpen.size();
      const std::size_t close = body.find(kClose, inner);
      if (close == std::string::npos) break;
      // Moved past the element before anything can `continue`; otherwise a skipped entry would be
      // found again without end.
      at = close + kClose.size();
      // Counts documents kept, not entries seen, so skipped objects do not use up the limit.
      if (documents.size() >= settings_.max_files) return documents;
      const ListedObject object = read_listed_object(std::string_view(body).substr(inner, close - inner));
      if (!is_wanted(settings_, object)) continue;
      if (std::optional<core::Document> document = session.fetch(object)) documents.push_back(std::move(*document));
    }
    const auto truncated = s3_xml_text(body, "IsTruncated");
    if (!truncated || text::fold_ascii(text::trim(*truncated)) != "true") break;
    // When the page's last object fills the limit, this saves another listing request.
    if (documents.size() >= settings_.max_files) break;
    const auto next = s3_xml_text(body, "NextContinuationToken");
    if (!next) break;
    std::string next_token = decode_xml_text(*next);
    // Remembers every token, not just the last, so a cycle such as A, B, A also ends instead of
    // listing the same pages again.
    if (!seen_tokens.insert(next_token).second) {
      TARNWICK_WARN(kS3Target, "s3 listing repeated a continuation token; stopping", {"pages", page + 1});
      break;
    }
    token = std::move(next_token);
  }
  return documents;
}

}  // namespace tarnwick::loaders::services
