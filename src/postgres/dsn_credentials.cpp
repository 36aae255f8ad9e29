#include "dsn_credentials.hpp"

#include <cctype>
#include <cstdlib>
#include <string>

#include "tarnwick/text/text_rules.hpp"

namespace tarnwick::postgres {
namespace {

bool is_uri(std::string_view dsn) { return dsn.starts_with("postgresql://") || dsn.starts_with("postgres://"); }

void add_uri(service::Credentials& credentials, std::string_view uri) {
  const std::string_view rest = uri.substr(uri.find("://") + 3);
  // libpq ends the user information at the first "@" before any "/"; a
  // password holding a raw "@" is taken up to the last one as well.
  const std::string_view authority = rest.substr(0, rest.find('/'));
  const std::size_t first_at = authority.find('@');
  if (first_at != std::string_view::npos) {
    const std::size_t colon = authority.find(':');
    if (colon < first_at) {
      credentials.add(authority.substr(colon + 1, first_at - colon - 1));
      const std::size_t last_at = authority.rfind('@');
      credentials.add(authority.substr(colon + 1, last_at - colon - 1));
    }
  }
  const std::size_t question = rest.find('?');
  if (question == std::string_view::npos) return;
  std::string_view query = rest.substr(question + 1);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view parameter = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t equals = parameter.find('=');
    if (equals != std::string_view::npos && text::percent_decode(parameter.substr(0, equals)) == "password") {
      credentials.add(parameter.substr(equals + 1));
    }
  }
}

bool is_space(char character) { return std::isspace(static_cast<unsigned char>(character)) != 0; }

// One value of a key=value string starting at `at`: as written (between its
// quotes when quoted) and with its backslash escapes undone.
struct Value {
  std::string_view written;
  std::string meant;
  bool is_quoted = false;
};

Value read_value(std::string_view dsn, std::size_t& at) {
  Value value;
  value.is_quoted = at < dsn.size() && dsn[at] == '\'';
  if (value.is_quoted) ++at;
  const std::size_t start = at;
  while (at < dsn.size()) {
    const char character = dsn[at];
    if (value.is_quoted ? character == '\'' : is_space(character)) break;
    if (character == '\\' && at + 1 < dsn.size()) ++at;
    value.meant.push_back(dsn[at]);
    ++at;
  }
  value.written = dsn.substr(start, at - start);
  if (value.is_quoted && at < dsn.size()) ++at;
  return value;
}

void add_key_values(service::Credentials& credentials, std::string_view dsn) {
  std::size_t at = 0;
  for (;;) {
    while (at < dsn.size() && is_space(dsn[at])) ++at;
    if (at >= dsn.size()) return;
    const std::size_t key_start = at;
    while (at < dsn.size() && dsn[at] != '=' && !is_space(dsn[at])) ++at;
    const std::string_view key = dsn.substr(key_start, at - key_start);
    while (at < dsn.size() && is_space(dsn[at])) ++at;
    if (at >= dsn.size() || dsn[at] != '=') continue;  // libpq refuses it, quoting the word
    ++at;
    while (at < dsn.size() && is_space(dsn[at])) ++at;
    const Value value = read_value(dsn, at);
    if (key == "dbname" && is_uri(value.meant)) add_uri(credentials, value.meant);
    if (key != "password") continue;
    credentials.add(value.written);
    credentials.add(value.meant);
    if (value.is_quoted) continue;
    // A password with unquoted white space: libpq quotes the words after
    // the first as keys missing their "=", so each is a part of it.
    for (;;) {
      std::size_t word = at;
      while (word < dsn.size() && is_space(dsn[word])) ++word;
      const std::size_t word_end = dsn.find_first_of(" \t\n\r\f\v", word);
      const std::string_view next = dsn.substr(word, word_end == std::string_view::npos ? word_end : word_end - word);
      if (next.empty() || next.find('=') != std::string_view::npos) break;
      credentials.add(next);
      at = word + next.size();
    }
  }
}

}  // namespace

service::Credentials dsn_credentials(std::string_view dsn) {
  service::Credentials credentials;
  if (is_uri(dsn)) {
    add_uri(credentials, dsn);
  } else {
    add_key_values(credentials, dsn);
  }
  if (const char* environment = std::getenv("PGPASSWORD")) credentials.add(environment);
  return credentials;
}

}  // namespace tarnwick::postgres
