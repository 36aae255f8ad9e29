/*
 * Loads one mailbox through the Gmail REST API, turning messages into documents. The load lists a
 * page of message ids, fetches each message in turn, builds its document and then follows the page
 * token until a limit, the last page or the paging guard ends the loop. Building a document walks
 * the MIME tree for a decodable body and falls back to the snippet. Messages that can't be used
 * are passed over without counting towards the limit.
 */
#include "tarnwick/loaders/services/gmail.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "service_client.hpp"
#include "tarnwick/html/text.hpp"
#include "tarnwick/loaders/services/repository_files.hpp"
#include "tarnwick/service/json_members.hpp"
#include "tarnwick/service/redaction.hpp"
#include "tarnwick/text/base64.hpp"
#include "tarnwick/text/text_rules.hpp"
#include "tarnwick/trace/trace.hpp"

namespace tarnwick::loaders::services {

namespace {

constexpr const char kGmailTarget[] = "tarnwick_loaders::gmail";

using service::json_string;
using service::percent_encode;

class GmailSession {
 public:
  // Two clients are kept because message replies get the size bound kMaxServiceBodyBytes, passed
  // to the second client alone. The session stores a reference to the settings, so they must
  // outlive it.
  explicit GmailSession(const GmailSettings& settings)
      : settings_(settings),
        mailbox_url_(fmt::format("{}/gmail/v1/users/{}/messages",
                                 service::without_trailing_slashes(settings.base_url),
                                 configured_segment(settings.user_id, "gmail", "user_id"))),
        list_client_(make_client(settings.timeout, settings.base_url, settings.access_token)),
        message_client_(make_client(settings.timeout, settings.base_url, settings.access_token, {},
                                    kMaxServiceBodyBytes)) {}

  core::Json list(const std::optional<std::string>& page_token) const {
    std::string url = mailbox_url_ + "?maxResults=100";
    // Encoding keeps an "&" or "=" in the query from starting another URL parameter; the fixed
    // maxResults above already supplies the "?", so later parameters begin with "&".
    if (settings_.query) url += "&q=" + percent_encode(*settings_.query);
    if (page_token) url += "&pageToken=" + percent_encode(*page_token);
    const http::Reply reply = get_reply(list_client_, std::move(url), headers());
    if (!service::is_success(reply.status)) list_client_.fail_status(reply, refused_call("gmail messages.list "));
    return read_json(reply);
  }

  // The message, or nullopt when its reply is past the bound.
  std::optional<core::Json> message(const std::string& id, const std::string& encoded_id) const {
    const http::Reply reply = get_reply(
        message_client_,
        fmt::format("{}/{}?format={}", mailbox_url_, encoded_id, settings_.include_body ? "full" : "metadata"),
        headers());
    // Tested before the status, so an oversized reply is skipped whatever its status, and a
    // cut-off body never reaches read_json.
    if (reply.is_body_over_limit) {
      TARNWICK_WARN(kGmailTarget, "message larger than the loader's bound; skipping", {"message_id", id},
                    {"bytes", kMaxServiceBodyBytes});
      return std::nullopt;
    }
    if (!service::is_success(reply.status)) {
      message_client_.fail_status(reply, refused_call(fmt::format("gmail messages.get {} ", id)));
    }
    return read_json(reply);
  }

 private:
  std::vector<http::Header> headers() const { return {service::bearer_authorization(settings_.access_token)}; }

  const GmailSettings& settings_;
  std::string mailbox_url_;
  service::Client list_client_;
  service::Client message_client_;
};

// Picks the body in the order plain text, HTML, snippet. A part that is found but empty settles
// the choice on the snippet, so an empty plain part means the HTML is not tried.
std::string gmail_message_body(const GmailSettings& settings, const core::Json& message, const std::string& snippet) {
  const core::Json* payload = service::json_member(message, "payload");
  if (!settings.include_body || payload == nullptr) return snippet;
  if (std::optional<std::string> plain = gmail_find_part(*payload, "text/plain")) {
    return plain->empty() ? snippet : std::move(*plain);
  }
  if (std::optional<std::string> html_text = gmail_find_part(*payload, "text/html")) {
    // Entities are decoded after the reduction to text, so that angle brackets produced here are
    // not read as tags.
    std::string text = html::decode_html_entities(html::html_to_text(*html_text, true));
    return text.empty() ? snippet : text;
  }
  return snippet;
}

std::optional<core::Document> gmail_document(const GmailSettings& settings, const core::Json& message) {
  const std::string* id = json_string(message, "id");
  if (id == nullptr) return std::nullopt;
  const std::string snippet = string_member(message, "snippet");
  // Gives header_list something to refer to when the payload or its headers are missing; each
  // lookup then finds nothing. It is static, so the reference never outlives it.
  static const core::Json kNoHeaders = core::Json::array();
  const core::Json* payload = service::json_object(message, "payload");
  const core::Json* listed_headers = payload != nullptr ? service::json_array(*payload, "headers") : nullptr;
  const core::Json& header_list = listed_headers != nullptr ? *listed_headers : kNoHeaders;
  const std::string subject = gmail_header_value(header_list, "Subject").value_or("");
  std::string body = gmail_message_body(settings, message, snippet);
  core::Document document;
  // Subject "Lunch" and body "At noon" give "# Lunch", a blank line, then "At noon"; without a
  // subject the body stands alone.
  document.content = subject.empty() ? std::move(body) : fmt::format("# {}\n\n{}", subject, body);
  // User "me" and message "18c" give "gmail:me/18c", used as both the document id and the source
  // metadata. The user id appears here unencoded, unlike in the URL.
  const std::string source = fmt::format("gmail:{}/{}", settings.user_id, *id);
  document.id = source;
  document.metadata.emplace("message_id", core::Json(*id));
  if (std::string thread = string_member(message, "threadId"); !thread.empty()) {
    document.metadata.emplace("thread_id", core::Json(std::move(thread)));
  }
  // Absent and empty headers leave no key, whereas the snippet below is stored even when empty.
  for (const auto& [key, name] : {std::pair{"from", "From"}, {"to", "To"}, {"subject", "Subject"}, {"date", "Date"}}) {
    if (std::optional<std::string> value = gmail_header_value(header_list, name); value && !value->empty()) {
      document.metadata.emplace(key, core::Json(std::move(*value)));
    }
  }
  std::string labels = joined_strings(member(message, "labelIds"), ",", std::nullopt, LeadingEmpty::kDropped);
  if (!labels.empty()) document.metadata.emplace("labels", core::Json(std::move(labels)));
  document.metadata.emplace("snippet", core::Json(snippet));
  document.metadata.emplace("source", core::Json(source));
  return document;
}

}  // namespace

std::optional<std::string> gmail_decode_body(std::string_view data) {
  const std::string compact = strip_whitespace(data);
  std::string bytes;
  // decode_base64 returns true on failure, so the padded form is tried only after the unpadded one
  // fails, and nullopt needs both to fail. "SGk" passes at the first call and "SGk=" at the
  // second; both give "Hi".
  if (text::decode_base64(compact, bytes, text::Base64Alphabet::kUrlSafe, text::Base64Padding::kForbidden) &&
      text::decode_base64(compact, bytes, text::Base64Alphabet::kUrlSafe, text::Base64Padding::kRequired)) {
    return std::nullopt;
  }
  // Other encodings are refused, not converted: a lone byte 0xE9 gives nullopt, and
  // gmail_find_part searches on.
  if (!text::is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

std::optional<std::string> gmail_find_part(const core::Json& part, std::string_view wanted_type) {
  const std::string* type = json_string(part, "mimeType");
  if (type != nullptr && *type == wanted_type) {
    const core::Json* body = service::json_object(part, "body");
    const std::string* data = body != nullptr ? json_string(*body, "data") : nullptr;
    if (data != nullptr) {
      // An empty decoded text still counts as found, which lets gmail_message_body tell it from a
      // missing part.
      if (std::optional<std::string> text = gmail_decode_body(*data)) return text;
    }
  }
  const core::Json* parts = service::json_array(part, "parts");
  if (parts == nullptr) return std::nullopt;
  for (const core::Json& child : *parts) {
    // The first hit ends the search, so a plain part nested in the first child wins over one that
    // is the second child.
    if (std::optional<std::string> text = gmail_find_part(child, wanted_type)) return text;
  }
  return std::nullopt;
}

std::optional<std::string> gmail_header_value(const core::Json& headers, std::string_view name) {
  if (!headers.is_array()) return std::nullopt;
  const std::string folded_name = text::fold_ascii(name);
  for (const core::Json& header : headers) {
    const std::string* header_name = json_string(header, "name");
    if (header_name == nullptr || text::fold_ascii(*header_name) != folded_name) continue;
    // A matching name with a non-string value does not end the search; a later header of that name
    // can still supply it.
    if (const std::string* value = json_string(header, "value")) return *value;
  }
  return std::nullopt;
}

Documents GmailLoader::load() const {
  const GmailSession session(settings_);
  service::Pager guard(kGmailTarget, service::kCursorPaging);
  Documents documents;
  std::optional<std::string> page_token;
  for (;;) {
    const core::Json page = session.list(page_token);
    std::vector<std::string> ids;
    if (const core::Json* messages = service::json_array(page, "messages")) {
      for (const core::Json& listed : *messages) {
        if (const std::string* id = json_string(listed, "id")) ids.push_back(*id);
      }
    }
    const std::string* next = json_string(page, "nextPageToken");
    std::optional<std::string> next_token;
    // An empty token is treated like a missing one: this is the last page.
    if (next != nullptr && !next->empty()) next_token = *next;
    for (const std::string& id : ids) {
      const std::optional<std::string> encoded_id = encoded_segment(id);
      if (!encoded_id) {
        TARNWICK_WARN(kGmailTarget, "listed message id \".\" or \"..\"; skipping", {"message_id", id});
        continue;
      }
      const std::optional<core::Json> message = session.message(id, *encoded_id);
      if (!message) continue;
      std::optional<core::Document> document = gmail_document(settings_, *message);
      if (!document) continue;
      documents.push_back(std::move(*document));
      // Tested after the append, when the size is at least 1, so a limit of 0 returns one
      // document. Skipped messages never get here.
      if (settings_.max_messages && documents.size() >= *settings_.max_messages) return documents;
    }
    // The token is checked first because admit dereferences it. A page without ids but with a
    // token still leads on to the next page.
    if (!next_token || !guard.admit(*next_token)) return documents;
    page_token = std::move(next_token);
  }
}

}  // namespace tarnwick::loaders::services
