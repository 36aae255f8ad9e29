#include "trust_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tarnwick::http::detail {
namespace {

// The bundles and directories the distributions install (the places Go's and
// OpenSSL's own searches know), most common first.
constexpr std::array<std::string_view, 6> kBundles = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, Gentoo
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL 7 and later, CentOS
    "/etc/ssl/ca-bundle.pem",                             // openSUSE
    "/etc/ssl/cert.pem",                                  // Alpine
    "/etc/pki/tls/cacert.pem",                            // OpenELEC
};
constexpr std::array<std::string_view, 2> kDirectories = {"/etc/ssl/certs", "/etc/pki/tls/certs"};

bool is_readable_file(const char* path) {
  struct stat status {};
  return ::stat(path, &status) == 0 && S_ISREG(status.st_mode) && ::access(path, R_OK) == 0;
}

bool is_directory(const char* path) {
  struct stat status {};
  return ::stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

// OpenSSL finds a certificate in a directory by its subject's hash: a name
// of eight hex digits, a dot and a number ("5ad8a5d6.0").
bool is_hashed_name(std::string_view name) {
  if (name.size() < 10 || name[8] != '.') return false;
  for (std::size_t index = 0; index < name.size(); ++index) {
    const char character = name[index];
    const bool is_hex = (character >= '0' && character <= '9') || (character >= 'a' && character <= 'f');
    if (index < 8 ? !is_hex : (index > 8 && (character < '0' || character > '9'))) return false;
  }
  return true;
}

// A probed directory counts only when OpenSSL can find a certificate in it:
// /etc/ssl/certs exists, empty, where no CA package is installed.
bool has_hashed_certificates(const char* path) {
  std::error_code error;
  for (std::filesystem::directory_iterator entry(path, error), end; !error && entry != end; entry.increment(error)) {
    if (is_hashed_name(entry->path().filename().native())) return true;
  }
  return false;
}

// One half of the store, the bundle or the directory: the path the variable
// names when it is set (a path that is not `usable` is the problem), else the
// first of the usual places that `found` accepts; empty when none.
struct Half {
  const char* variable;
  bool (*is_usable)(const char*);
  const char* usable;  // what a usable path is, for the problem's text
  std::span<const std::string_view> places;
  bool (*is_found)(const char*);
};

std::string find_half(const Half& half, std::optional<std::string>& problem) {
  const char* named = std::getenv(half.variable);
  if (named != nullptr && named[0] != '\0') {
    if (half.is_usable(named)) return named;
    problem = fmt::format("{} names {}, which is not {}", half.variable, named, half.usable);
    return {};
  }
  for (const std::string_view place : half.places) {
    if (half.is_found(place.data())) return std::string(place);  // the places are literals: terminated
  }
  return {};
}

}  // namespace

TrustStore find_trust_store() {
  TrustStore store;
  store.file = find_half({"SSL_CERT_FILE", is_readable_file, "a readable file", kBundles, is_readable_file},
                         store.problem);
  if (store.problem) return store;
  store.directory = find_half({"SSL_CERT_DIR", is_directory, "a directory", kDirectories, has_hashed_certificates},
                              store.problem);
  if (store.problem) return store;
  if (store.file.empty() && store.directory.empty()) {
    store.problem = fmt::format(
        "no trusted CA certificates found to verify https peers: set SSL_CERT_FILE to a PEM bundle or "
        "SSL_CERT_DIR to a directory of hashed certificates (looked for {} and {})",
        fmt::join(kBundles, ", "), fmt::join(kDirectories, ", "));
  }
  return store;
}

}  // namespace tarnwick::http::detail
