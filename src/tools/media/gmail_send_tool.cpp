// "gmail_send": one plain-text message built here and posted, as unpadded
// base64url, to the Gmail API's send operation. Every header value is the
// model's: a line break in one would let it add headers (or recipients), so
// such a value is refused, and non-ASCII text is encoded, never sent raw.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include "media_reply.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/core/record.hpp"
#include "tarnwick/http/status.hpp"
#include "tarnwick/service/client.hpp"
#include "tarnwick/service/json_members.hpp"
#include "tarnwick/text/base64.hpp"
#include "tarnwick/text/boundaries.hpp"
#include "tarnwick/text/text_rules.hpp"
#include "tarnwick/text/utf8.hpp"
#include "tarnwick/tools/media/media_tools.hpp"

namespace tarnwick::tools::media {

namespace {

using core::Json;

struct SendArgs {
  std::string to;
  std::string subject;
  std::string body;
  std::optional<std::string> cc;
  std::optional<std::string> bcc;
  std::optional<std::string> reply_to;
  std::optional<std::string> from;

  static constexpr std::string_view kRecordName = "SendArgs";
  static constexpr auto record_fields() {
    return std::make_tuple(core::record_field("to", &SendArgs::to),
                           core::record_field("subject", &SendArgs::subject),
                           core::record_field("body", &SendArgs::body),
                           core::record_field_or_default("cc", &SendArgs::cc),
                           core::record_field_or_default("bcc", &SendArgs::bcc),
                           core::record_field_or_default("reply_to", &SendArgs::reply_to),
                           core::record_field_or_default("from", &SendArgs::from));
  }
};

constexpr std::string_view kGmailBaseUrl = "https://gmail.googleapis.com";
// RFC 2047: an encoded word is at most 75 characters. 36 bytes of text make
// 48 of base64, 60 with "=?UTF-8?B?" and "?=", which leaves room on the
// header's first line for its name (lines should stay within 78).
constexpr std::size_t kEncodedWordBytes = 36;
// RFC 5322's line limit, past which 7bit is no longer a correct encoding.
constexpr std::size_t kMaxLineBytes = 998;
constexpr std::size_t kBase64LineChars = 76;

// Non-ASCII text as RFC 2047 encoded words, split on character boundaries
// and folded one word a line; ASCII text unchanged.
std::string encoded_words(std::string_view text) {
  if (text::is_ascii(text)) return std::string(text);
  std::string words;
  while (!text.empty()) {
    std::string_view piece = text::prefix_on_boundary(text, kEncodedWordBytes);
    if (piece.empty()) piece = text.substr(0, std::min(text.size(), kEncodedWordBytes));  // malformed UTF-8
    if (!words.empty()) words += "\r\n ";
    words += fmt::format("=?UTF-8?B?{}?=", text::encode_base64(piece));
    text.remove_prefix(piece.size());
  }
  return words;
}

// An address list with each non-ASCII display name ("Name <a@b>") encoded;
// the addresses themselves are left as given (an internationalised address
// has no encoded form).
std::string encoded_addresses(std::string_view list) {
  if (text::is_ascii(list)) return std::string(list);
  std::string encoded;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t comma = std::min(list.find(',', start), list.size());
    const std::string_view address = list.substr(start, comma - start);
    const std::size_t angle = address.find('<');
    if (angle == std::string_view::npos || text::is_ascii(address.substr(0, angle))) {
      encoded += address;
    } else {
      const std::string_view name = address.substr(0, angle);
      const std::size_t first = name.find_first_not_of(' ');
      const std::size_t last = name.find_last_not_of(' ');
      encoded += name.substr(0, first);
      encoded += encoded_words(name.substr(first, last - first + 1));
      encoded += ' ';
      encoded += address.substr(angle);
    }
    if (comma == list.size()) break;
    encoded += ',';
    start = comma + 1;
  }
  return encoded;
}

bool needs_base64(std::string_view body) {
  if (!text::is_ascii(body)) return true;
  std::size_t line_start = 0;
  for (std::size_t index = 0; index <= body.size(); ++index) {
    if (index == body.size() || body[index] == '\n') {
      if (index - line_start > kMaxLineBytes + 1) return true;
      line_start = index + 1;
    }
  }
  return body.find('\0') != std::string_view::npos;
}

// A header's text is visible characters, spaces and tabs: a line break
// would start a header of the model's choosing, and other controls (VT, FF,
// NUL) are read as line ends or cut the header by some mail software.
void check_header_value(std::string_view field, std::string_view value) {
  if (value.find_first_of("\r\n") != std::string_view::npos) {
    throw core::Error::invalid_input(fmt::format("gmail_send: `{}` must not contain a line break", field));
  }
  const auto is_control = [](char byte) {
    const auto code = static_cast<unsigned char>(byte);
    return (code < 0x20 && byte != '\t') || code == 0x7f;
  };
  if (std::any_of(value.begin(), value.end(), is_control)) {
    throw core::Error::invalid_input(fmt::format("gmail_send: `{}` must not contain a control character", field));
  }
}

}  // namespace

std::string build_mail_message(const MailHeaders& headers, std::string_view body) {
  std::string message = fmt::format("From: {}\r\nTo: {}\r\n", encoded_addresses(headers.from),
                                    encoded_addresses(headers.to));
  if (headers.cc) message += fmt::format("Cc: {}\r\n", encoded_addresses(*headers.cc));
  if (headers.bcc) message += fmt::format("Bcc: {}\r\n", encoded_addresses(*headers.bcc));
  if (headers.reply_to) message += fmt::format("Reply-To: {}\r\n", encoded_addresses(*headers.reply_to));
  message += fmt::format("Subject: {}\r\n", encoded_words(headers.subject));
  message += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n";
  if (!needs_base64(body)) {
    message += "Content-Transfer-Encoding: 7bit\r\n\r\n";
    message += body;
    return message;
  }
  // UTF-8 text is not 7bit: base64 carries any bytes and any line length.
  message += "Content-Transfer-Encoding: base64\r\n\r\n";
  const std::string encoded = text::encode_base64(body);
  for (std::size_t offset = 0; offset < encoded.size(); offset += kBase64LineChars) {
    message += std::string_view(encoded).substr(offset, kBase64LineChars);
    message += "\r\n";
  }
  return message;
}

GmailSendTool::GmailSendTool(GmailSendConfig config)
    : config_(std::move(config)),
      client_(media_client(config_.timeout, "gmail_send", config_.base_url.value_or(std::string()),
                           config_.access_token)) {}

core::ToolSchema GmailSendTool::schema() const {
  const auto described = [](std::string_view description) {
    return Json{{"type", "string"}, {"description", description}};
  };
  Json parameters = {{"type", "object"},
                     {"properties",
                      {{"to", described("Recipient address(es), comma-separated.")},
                       {"subject", {{"type", "string"}}},
                       {"body", described("Plain-text body.")},
                       {"cc", described("Optional CC address(es).")},
                       {"bcc", described("Optional BCC address(es).")},
                       {"reply_to", described("Optional Reply-To address.")},
                       {"from", described("Optional override for the From address.")}}},
                     {"required", {"to", "subject", "body"}}};
  return core::ToolSchema{"gmail_send",
                          "Send an email via Gmail. Provide `to`, `subject`, and `body`. Optional `cc`, `bcc`, "
                          "`reply_to`. Returns the sent message id.",
                          std::move(parameters)};
}

Json GmailSendTool::do_run(Json arguments) {
  SendArgs args = core::read_arguments<SendArgs>(arguments, "gmail_send args");
  MailHeaders headers;
  headers.to = std::move(args.to);
  headers.subject = std::move(args.subject);
  headers.cc = std::move(args.cc);
  headers.bcc = std::move(args.bcc);
  headers.reply_to = std::move(args.reply_to);
  std::string body = std::move(args.body);
  std::optional<std::string> from = std::move(args.from);
  if (text::trim(headers.to).empty()) {
    throw core::Error::invalid_input("gmail_send: `to` cannot be empty");
  }
  headers.from = from ? std::move(*from) : config_.from_addr.value_or("me");
  check_header_value("from", headers.from);
  check_header_value("to", headers.to);
  if (headers.cc) check_header_value("cc", *headers.cc);
  if (headers.bcc) check_header_value("bcc", *headers.bcc);
  if (headers.reply_to) check_header_value("reply_to", *headers.reply_to);
  check_header_value("subject", headers.subject);

  http::Request request;
  request.method = "POST";
  request.url = fmt::format("{}/gmail/v1/users/me/messages/send",
                            service::without_trailing_slashes(config_.base_url ? std::string_view(*config_.base_url) : kGmailBaseUrl));
  request.headers.push_back(service::bearer_authorization(config_.access_token));
  request.headers.push_back(http::Header{"Content-Type", "application/json", false});
  const std::string raw = text::encode_base64(build_mail_message(headers, body), text::Base64Alphabet::kUrlSafe,
                                              text::Base64Padding::kForbidden);
  request.body = core::to_json_text(Json{{"raw", raw}});
  const service::Call call{.send_lead = "gmail_send send: ", .status_lead = "gmail_send ",
                           .decode_lead = "gmail_send decode: "};
  const Json sent = client_.read_json(client_.send(std::move(request), call), call);
  const std::string* id = service::json_string(sent, "id");
  const std::string* thread_id = service::json_string(sent, "threadId");
  return Json{{"id", id != nullptr ? *id : ""}, {"thread_id", thread_id != nullptr ? *thread_id : ""}};
}

}  // namespace tarnwick::tools::media
