/*
 * Decides whether a fetch may go to a given URL, and then to a given network address. Construction
 * sorts the private allowances into lower-case host names and networks with a prefix length,
 * throwing on a malformed entry. check_url judges a URL's text by scheme, host and allow-list.
 * check_address judges the socket address a host resolved to, refusing the kinds v4_kind and
 * v6_kind name unless an allowance covers it. Both return nullopt to permit and the refusal text
 * otherwise.
 */
#include "tarnwick/http/egress.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "redirect.hpp"

namespace tarnwick::http {
namespace {

std::string lowercase(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char character) { return static_cast<char>(std::tolower(character)); });
  return out;
}

struct Address {
  bool is_v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
};

// Accepts numeric forms only, IPv4 first; a host name fails both attempts and gives nullopt, which
// is how the constructor tells names from addresses.
std::optional<Address> parse_address(const std::string& text) {
  Address address;
  if (inet_pton(AF_INET, text.c_str(), address.bytes.data()) == 1) return address;
  if (inet_pton(AF_INET6, text.c_str(), address.bytes.data()) == 1) {
    address.is_v6 = true;
    return address;
  }
  return std::nullopt;
}

// Compares whole bytes, then the leading bits of the next one. With 12 bits, one byte must match
// and the mask is 0xF0: 172.31 matches 172.16 (0x1F and 0x10 both give 0x10), 172.32 does not.
// Both sides are masked, so host bits left in a configured network have no effect.
bool has_prefix(const std::uint8_t* bytes, const std::uint8_t* network, unsigned prefix_bits) {
  const unsigned whole = prefix_bits / 8;
  if (std::memcmp(bytes, network, whole) != 0) return false;
  const unsigned rest = prefix_bits % 8;
  // A 128-bit prefix must stop here: `whole` is then 16, one past the last byte. A prefix of 0
  // also ends here and matches everything.
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (bytes[whole] & mask) == (network[whole] & mask);
}

// What kind of address that is not public `v4` is, or nullptr when it is public.
const char* v4_kind(const std::uint8_t* v4) {
  const std::uint8_t first = v4[0];
  const std::uint8_t second = v4[1];
  if (first == 0) return "unspecified";
  if (first == 127) return "loopback";
  if (first == 10 || (first == 172 && (second & 0xF0) == 16) || (first == 192 && second == 168)) return "private";
  if (first == 100 && (second & 0xC0) == 64) return "private";  // shared address space of carrier NAT
  if (first == 169 && second == 254) return "link-local";
  if ((first & 0xF0) == 224) return "multicast";
  if ((first & 0xF0) == 240) return "reserved";  // with the broadcast address
  return nullptr;
}

const char* v6_kind(const std::uint8_t* v6) {
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  static constexpr std::uint8_t kNat64[12] = {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
  static constexpr std::uint8_t kZero[16] = {};
  if (std::memcmp(v6, kZero, 15) == 0 && v6[15] == 0) return "unspecified";
  if (std::memcmp(v6, kZero, 15) == 0 && v6[15] == 1) return "loopback";
  // IPv4 inside IPv6 (mapped, NAT64, the old compatible form) is the IPv4 address.
  if (std::memcmp(v6, kMapped, 12) == 0 || std::memcmp(v6, kNat64, 12) == 0 || std::memcmp(v6, kZero, 12) == 0) {
    return v4_kind(v6 + 12);
  }
  if ((v6[0] & 0xFE) == 0xFC) return "private";                     // unique-local fc00::/7
  if (v6[0] == 0xFE && (v6[1] & 0xC0) == 0x80) return "link-local";  // fe80::/10
  if (v6[0] == 0xFE && (v6[1] & 0xC0) == 0xC0) return "private";     // site-local fec0::/10, deprecated
  if (v6[0] == 0xFF) return "multicast";
  return nullptr;
}

}  // namespace

EgressGuard::EgressGuard(EgressPolicy policy) : EgressGuard(std::move(policy), std::string()) {}

EgressGuard::EgressGuard(EgressPolicy policy, std::string trusted_origin)
    : policy_(std::move(policy)), trusted_origin_(std::move(trusted_origin)) {
  for (const std::string& entry : policy_.allowed_private) {
    if (entry.empty()) throw std::invalid_argument("egress allowance: empty entry");
    const std::size_t slash = entry.find('/');
    const std::string address_text = entry.substr(0, slash);
    const std::optional<Address> address = parse_address(address_text);
    if (!address) {
      // A slash marks a network, so unparsable text before it is an error. Without one the entry
      // becomes a host name, in lower case because check_address looks up the lower-cased host.
      if (slash != std::string::npos) {
        throw std::invalid_argument(fmt::format("egress allowance: bad network {}", entry));
      }
      allowed_names_.push_back(lowercase(entry));
      continue;
    }
    const unsigned width = address->is_v6 ? 128 : 32;
    unsigned prefix_bits = width;
    if (slash != std::string::npos) {
      const std::string bits = entry.substr(slash + 1);
      // The digit and length checks come before std::stoul so that it cannot throw: "999" still
      // parses, and is then refused as wider than the address.
      if (bits.empty() || bits.size() > 3 || !std::all_of(bits.begin(), bits.end(), ::isdigit) ||
          static_cast<unsigned>(std::stoul(bits)) > width) {
        throw std::invalid_argument(fmt::format("egress allowance: bad network {}", entry));
      }
      prefix_bits = static_cast<unsigned>(std::stoul(bits));
    }
    Network network;
    network.is_v6 = address->is_v6;
    std::memcpy(network.bytes, address->bytes.data(), 16);
    network.prefix_bits = prefix_bits;
    allowed_networks_.push_back(network);
  }
}

bool has_http_scheme(std::string_view url) noexcept {
  const auto starts_folded = [url](std::string_view prefix) {
    return url.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), url.begin(), [](char expected, char given) {
             return expected == std::tolower(static_cast<unsigned char>(given));
           });
  };
  return starts_folded("http://") || starts_folded("https://");
}

// The host comes back in lower case and an IPv6 literal without its brackets: "[::1]" gives "::1".
std::optional<std::string> EgressGuard::host_of(std::string_view url) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return std::nullopt;
  std::optional<std::string> host;
  char* part = nullptr;
  if (curl_url_set(handle, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK &&
      curl_url_get(handle, CURLUPART_HOST, &part, 0) == CURLUE_OK && part != nullptr) {
    std::string_view text = part;
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    if (!text.empty()) host = lowercase(text);
  }
  // `text` views this buffer, so `host` must have its copy before this point; curl_free accepts
  // the null left by a failed parse.
  curl_free(part);
  curl_url_cleanup(handle);
  return host;
}

bool EgressGuard::is_trusted(std::string_view url) const {
  return !trusted_origin_.empty() && detail::is_same_origin(trusted_origin_, url);
}

std::optional<std::string> EgressGuard::check_url(std::string_view url) const {
  if (!has_http_scheme(url)) {
    return std::string("egress refused: only http and https URLs may be fetched");
  }
  const std::optional<std::string> host = host_of(url);
  if (!host) return std::string("egress refused: the URL has no host");
  // An empty list admits every host. The trusted origin skips the list, but not the scheme and
  // host tests above.
  if (policy_.allowed_hosts.empty() || is_trusted(url)) return std::nullopt;
  for (const std::string& allowed : policy_.allowed_hosts) {
    if (lowercase(allowed) == *host) return std::nullopt;
  }
  return fmt::format("egress refused: host {} is not in the allow-list", *host);
}

std::optional<std::string> EgressGuard::check_address(const sockaddr& address, std::string_view host) const {
  Address checked;
  if (address.sa_family == AF_INET) {
    std::memcpy(checked.bytes.data(), &reinterpret_cast<const sockaddr_in&>(address).sin_addr, 4);
  } else if (address.sa_family == AF_INET6) {
    checked.is_v6 = true;
    std::memcpy(checked.bytes.data(), &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, 16);
  } else {
    return std::string("egress refused: not an internet address");
  }
  const char* kind = checked.is_v6 ? v6_kind(checked.bytes.data()) : v4_kind(checked.bytes.data());
  if (kind == nullptr) return std::nullopt;
  const std::string name = lowercase(host);
  // A listed name exempts whatever address the host resolves to, loopback included. The match is
  // exact, so subdomains are not covered.
  if (std::find(allowed_names_.begin(), allowed_names_.end(), name) != allowed_names_.end()) return std::nullopt;
  for (const Network& network : allowed_networks_) {
    // Without this test an IPv4 network's four bytes would be compared with the first four of an
    // IPv6 address.
    if (network.is_v6 != checked.is_v6) continue;
    if (has_prefix(checked.bytes.data(), network.bytes, network.prefix_bits)) return std::nullopt;
  }
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(checked.is_v6 ? AF_INET6 : AF_INET, checked.bytes.data(), text, sizeof text);
  return fmt::format("egress refused: {} resolves to {}, a {} address (not allowed for this tool)", host, text, kind);
}

}  // namespace tarnwick::http
