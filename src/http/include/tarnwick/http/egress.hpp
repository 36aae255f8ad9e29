// The egress guard: how a client reaches URLs that it must not trust, those
// a model chose (a tool argument) or a fetched reply chose (a redirect).
//
// A client whose options carry a guard checks every hop of every transfer
// before it is sent (http and https only; the host allow-list, when there is
// one) and every address right before a connection to it is opened, after
// the name was resolved: loopback, private (RFC 1918, shared 100.64/10,
// unique-local), link-local (169.254/16 with the cloud metadata address,
// fe80::/10), multicast, unspecified and reserved addresses are refused
// unless the policy allows them by host name or by network. The connection
// goes to the address that was checked (there is no second lookup), and the
// client ignores proxy settings, which would connect somewhere unchecked.
//
// A guard is immutable; any thread may use it. Addresses the application
// configures itself (a service's base URL) need no guard.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sockaddr;

namespace tarnwick::http {

// Whether `url` begins with "http://" or "https://", the scheme compared
// without case ("HTTP://" too, as schemes are case-insensitive).
bool has_http_scheme(std::string_view url) noexcept;

struct EgressPolicy {
  // Host names a transfer may reach, compared without case; empty: any
  // host whose addresses are public.
  std::vector<std::string> allowed_hosts;
  // What may be reached although its address is not public: host names
  // (whatever they resolve to), addresses and networks ("127.0.0.1",
  // "10.0.0.0/8", "::1", "fd00::/8").
  std::vector<std::string> allowed_private;
};

class EgressGuard {
 public:
  // Throws std::invalid_argument naming an `allowed_private` entry that is
  // empty, or a network whose prefix length does not fit its address.
  explicit EgressGuard(EgressPolicy policy);
  // `trusted_origin` is a URL the application was given by its own caller:
  // every URL on its scheme, host and port is reached as the caller chose
  // it, unchecked beyond the scheme (a page's redirect within its own
  // site), while any other target, such as a redirect elsewhere, is checked
  // as above. Empty: none.
  EgressGuard(EgressPolicy policy, std::string trusted_origin);

  const EgressPolicy& policy() const noexcept { return policy_; }

  // Why `url` must not be requested (not http or https, no host, a host off
  // the allow-list), or nullopt when it may be.
  std::optional<std::string> check_url(std::string_view url) const;

  // Why the connection to `address` (IPv4 or IPv6) for `host` (the URL's
  // host, brackets of an IPv6 literal removed) must not be opened, or
  // nullopt when it may be.
  std::optional<std::string> check_address(const sockaddr& address, std::string_view host) const;

  // The host of `url` in lower case, the brackets of an IPv6 literal
  // removed; nullopt when the URL does not parse or has none.
  static std::optional<std::string> host_of(std::string_view url);

  // True when `url` has the scheme, host and port of the trusted origin.
  bool is_trusted(std::string_view url) const;

 private:
  struct Network {
    bool is_v6 = false;
    std::uint8_t bytes[16] = {};
    unsigned prefix_bits = 0;
  };
  EgressPolicy policy_;
  std::string trusted_origin_;
  std::vector<Network> allowed_networks_;
  std::vector<std::string> allowed_names_;  // lower case
};

}  // namespace tarnwick::http
