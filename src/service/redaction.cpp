#include "tarnwick/service/redaction.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tarnwick/http/client.hpp"
#include "tarnwick/http/status.hpp"
#include "tarnwick/text/base64.hpp"
#include "tarnwick/text/text_rules.hpp"

namespace tarnwick::service {
namespace {

constexpr std::string_view kRedacted = "[redacted]";

void replace_all(std::string& text, std::string_view needle, std::string_view replacement) {
  if (needle.empty()) return;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + replacement.size())) {
    text.replace(at, needle.size(), replacement);
  }
}

}  // namespace

std::string percent_encode(std::string_view value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(value.size());
  for (const char character : value) {
    const auto byte = static_cast<unsigned char>(character);
    const bool is_unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                               (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                               byte == '~';
    if (is_unreserved) {
      encoded.push_back(character);
    } else {
      encoded.push_back('%');
      encoded.push_back(kDigits[byte >> 4]);
      encoded.push_back(kDigits[byte & 15]);
    }
  }
  return encoded;
}

std::string base64(std::string_view bytes) { return text::encode_base64(bytes); }

std::string redact(std::string text, std::string_view secret) {
  replace_all(text, secret, kRedacted);
  replace_all(text, percent_encode(secret), kRedacted);
  return text;
}

std::string redact_credential(std::string text, std::string_view credential) {
  if (credential.size() < kShortestRedactedSecret) return text;
  return redact(std::move(text), credential);
}

std::string redact_all(std::string text, std::span<const std::string> secrets) {
  for (const std::string& secret : secrets) text = redact_credential(std::move(text), secret);
  return text;
}

std::string basic_authorization(std::string_view user, std::string_view password) {
  return "Basic " + base64(fmt::format("{}:{}", user, password));
}

Credentials::Credentials(std::vector<std::string> secrets) {
  for (const std::string& secret : secrets) add(secret);
}

void Credentials::add(std::string_view secret, std::size_t shortest) {
  if (secret.empty() || secret.size() < shortest) return;
  keep(secret);
  // What a URL carries percent-encoded travels decoded too: in the request
  // a server decodes and echoes, in Basic authorization.
  const std::string decoded = text::percent_decode(secret);
  if (decoded != secret && decoded.size() >= shortest) keep(decoded);
}

void Credentials::keep(std::string_view form) {
  if (form.empty() || std::find(secrets_.begin(), secrets_.end(), form) != secrets_.end()) return;
  const auto at = std::find_if(secrets_.begin(), secrets_.end(),
                               [&](const std::string& kept) { return kept.size() < form.size(); });
  secrets_.insert(at, std::string(form));
}

void Credentials::add_basic(std::string_view user, std::string_view password) {
  const std::string pair = fmt::format("{}:{}", user, password);
  add(password);
  add(pair);
  add(base64(pair));
}

void Credentials::add_authorization(std::string_view value) {
  add(value);
  const std::size_t space = value.find(' ');
  if (space == std::string_view::npos) return;
  const std::string_view scheme = value.substr(0, space);
  const std::string_view carried = value.substr(space + 1);
  add(carried);
  std::string pair;
  if (scheme != "Basic" || text::decode_base64(carried, pair)) return;
  if (const std::size_t colon = pair.find(':'); colon != std::string::npos) {
    add_basic(pair.substr(0, colon), pair.substr(colon + 1));
  }
}

void Credentials::add_url_userinfo(std::string_view url) {
  // As written (an echoed URL), percent-encoded as it may be, found where
  // the client finds it ("http:///user:password@host" logs in too) ...
  for (const std::string_view userinfo : http::written_userinfo(url)) {
    add(userinfo);
    if (const std::size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
      add(userinfo.substr(0, colon));
      add(userinfo.substr(colon + 1));
    }
  }
  // ... and as it goes on the wire: decoded, in Basic authorization.
  if (const std::optional<http::Userinfo> sent = http::userinfo_of(url)) {
    add_basic(sent->user, sent->password);
    // The user names the account the password opens; without a password it
    // is the token itself ("https://token@host").
    add(sent->user);
  }
}

std::string Credentials::redact(std::string text) const {
  for (const std::string& secret : secrets_) text = service::redact(std::move(text), secret);
  return text;
}

std::string Credentials::redact_cut(std::string text) const {
  text = redact(std::move(text));
  for (const std::string& secret : secrets_) {
    for (std::size_t keep = std::min(secret.size() - 1, text.size()); keep > 0; --keep) {
      if (text.ends_with(std::string_view(secret).substr(0, keep))) {
        text.resize(text.size() - keep);
        break;
      }
    }
  }
  return text;
}

std::string Credentials::quote(std::string_view body, std::size_t max_bytes) const {
  if (body.size() <= max_bytes) return redact(std::string(body));
  const std::string marked = http::quote_body(body, max_bytes);
  const std::size_t note_at = marked.rfind("... [cut: body longer than ");
  return redact_cut(marked.substr(0, note_at)) + marked.substr(note_at);
}

}  // namespace tarnwick::service
