// Keeping a client's credentials out of every text it makes.
//
// A service may echo a request in its error body, in a redirect's location
// or in a transport failure (its headers, its URL, its query): the texts a
// client builds from them have each credential replaced by "[redacted]" in
// every form it travels in: as it is, percent-encoded, percent-decoded, and
// for Basic authorization the "user:password" pair and its Base64 form too.
//
// Pure functions and an immutable Credentials: any thread at once.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::service {

// `value` percent-encoded so that it stays one path segment or one query
// value: every byte but the unreserved ones (letters, digits, "-", ".", "_",
// "~") becomes %XX.
std::string percent_encode(std::string_view value);

// Standard Base64 with padding (text::encode_base64): the form a Basic
// authorization carries.
std::string base64(std::string_view bytes);

// `text` with every occurrence of `secret`, as it is and percent-encoded,
// replaced by "[redacted]"; `text` unchanged when `secret` is empty.
std::string redact(std::string text, std::string_view secret);
// A credential shorter than this protects nothing, and replacing it would
// garble unrelated words of a text (a test's key "k").
inline constexpr std::size_t kShortestRedactedSecret = 8;
// redact for one credential, or `text` unchanged when the credential is
// shorter than kShortestRedactedSecret.
std::string redact_credential(std::string text, std::string_view credential);
// redact_credential for each of `secrets`.
std::string redact_all(std::string text, std::span<const std::string> secrets);

// The "Basic {base64(user:password)}" authorization value.
std::string basic_authorization(std::string_view user, std::string_view password);

// The credentials of one client, in every form they are searched for.
class Credentials {
 public:
  Credentials() = default;
  explicit Credentials(std::vector<std::string> secrets);

  // A key, token or password (or a header value that carries one), and its
  // percent-decoded form where that differs; a form shorter than `shortest`
  // is not searched for.
  void add(std::string_view secret, std::size_t shortest = kShortestRedactedSecret);
  // The parts of Basic authorization: the password, the "user:password"
  // pair and its Base64 form.
  void add_basic(std::string_view user, std::string_view password);
  // An Authorization value and what it carries: the value, the part after
  // its scheme, and for Basic the decoded pair and its password.
  void add_authorization(std::string_view value);
  // The user information of a URL ("http://user:password@host"), the user
  // and the password each on its own too: as written, and as the client
  // sends it (percent-decoded, the parts of Basic authorization).
  void add_url_userinfo(std::string_view url);

  // `text` with every credential replaced by "[redacted]".
  std::string redact(std::string text) const;
  // redact for a text cut short: a credential the cut split in two does not
  // stay half readable at its end either.
  std::string redact_cut(std::string text) const;
  // `body` as an error text quotes it: its first `max_bytes` bytes (cut on
  // a character boundary and marked, as http::quote_body does), every
  // credential redacted, and none left half readable where the cut split it.
  std::string quote(std::string_view body, std::size_t max_bytes) const;

  bool empty() const { return secrets_.empty(); }
  const std::vector<std::string>& secrets() const { return secrets_; }

 private:
  void keep(std::string_view form);

  std::vector<std::string> secrets_;  // longest first, so a longer form is replaced whole
};

}  // namespace tarnwick::service
