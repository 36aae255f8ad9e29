/*
 * Exercises EgressGuard without touching the network: addresses are parsed from text, and URLs are
 * only inspected as strings. check_address judges a resolved socket address together with the host
 * name it came from, while check_url judges scheme and host before any address is known. Both
 * return an empty optional for permission and a refusal text otherwise, so EXPECT_NE against
 * nullopt means "refused". The two lists in EgressPolicy act separately: the first limits URL
 * hosts, the second exempts names and networks from the address check.
 */
#include "tarnwick/http/egress.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace tarnwick::http {
namespace {

// Both typed pointers view the same zeroed storage, and the family is set only once a parse
// succeeds. Bad text records a non-fatal failure and returns storage whose family is still zero,
// so the caller carries on.
sockaddr_storage address_of(const std::string& text) {
  sockaddr_storage storage{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
  } else if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
  } else {
    ADD_FAILURE() << "not an address: " << text;
  }
  return storage;
}

// The default host "h" matches no entry in these policies, so the result then depends on the
// address alone.
std::optional<std::string> check(const EgressGuard& guard, const std::string& address, const std::string& host = "h") {
  const sockaddr_storage storage = address_of(address);
  return guard.check_address(reinterpret_cast<const sockaddr&>(storage), host);
}

TEST(EgressGuard, RefusesEveryAddressThatIsNotPublic) {
  const EgressGuard guard(EgressPolicy{});
  struct Case {
    const char* address;
    const char* kind;  // nullptr: public
  };
  const std::vector<Case> cases{
      {"127.0.0.1", "loopback"},        {"127.255.0.9", "loopback"},     {"10.0.0.1", "private"},
      {"172.16.0.1", "private"},        {"172.31.255.255", "private"},  {"192.168.1.1", "private"},
      {"100.64.0.1", "private"},        {"169.254.169.254", "link-local"}, {"224.0.0.1", "multicast"},
      {"0.0.0.0", "unspecified"},       {"255.255.255.255", "reserved"}, {"::1", "loopback"},
      {"::", "unspecified"},            {"fd00::1", "private"},          {"fe80::1", "link-local"},
      {"ff02::1", "multicast"},         {"::ffff:127.0.0.1", "loopback"}, {"::ffff:169.254.169.254", "link-local"},
      {"64:ff9b::a00:1", "private"},    {"8.8.8.8", nullptr},            {"172.32.0.1", nullptr},
      {"100.128.0.1", nullptr},         {"2606:4700::1111", nullptr},    {"::ffff:8.8.8.8", nullptr},
  };
  for (const Case& item : cases) {
    const std::optional<std::string> refusal = check(guard, item.address);
    if (item.kind == nullptr) {
      EXPECT_EQ(refusal, std::nullopt) << item.address;
    } else {
      // Must be the fatal ASSERT, since the next line dereferences the optional.
      ASSERT_TRUE(refusal.has_value()) << item.address;
      EXPECT_NE(refusal->find(std::string("a ") + item.kind + " address"), std::string::npos) << *refusal;
    }
  }
  EXPECT_EQ(check(guard, "169.254.169.254", "metadata"),
            "egress refused: metadata resolves to 169.254.169.254, a link-local address (not allowed for this tool)");
}

TEST(EgressGuard, AllowsByNameOrByNetworkOnly) {
  const EgressGuard guard(EgressPolicy{{}, {"Intranet.Example", "127.0.0.1", "10.1.0.0/16", "fd00::/8"}});
  EXPECT_EQ(check(guard, "192.168.0.5", "intranet.example"), std::nullopt);
  EXPECT_EQ(check(guard, "127.0.0.1"), std::nullopt);
  EXPECT_NE(check(guard, "127.0.0.2"), std::nullopt);
  EXPECT_EQ(check(guard, "10.1.200.3"), std::nullopt);
  EXPECT_NE(check(guard, "10.2.0.1"), std::nullopt);
  EXPECT_EQ(check(guard, "fd12::1"), std::nullopt);
  EXPECT_NE(check(guard, "::1"), std::nullopt);
  // Malformed entries throw at construction: an IPv4 prefix has at most 32 bits, and a prefix
  // length needs an address before it.
  EXPECT_THROW(EgressGuard(EgressPolicy{{}, {"10.0.0.0/33"}}), std::invalid_argument);
  EXPECT_THROW(EgressGuard(EgressPolicy{{}, {"name/8"}}), std::invalid_argument);
  EXPECT_THROW(EgressGuard(EgressPolicy{{}, {""}}), std::invalid_argument);
}

TEST(EgressGuard, ChecksTheSchemeAndTheHostList) {
  const EgressGuard open_guard(EgressPolicy{});
  EXPECT_EQ(open_guard.check_url("https://example.com/x"), std::nullopt);
  EXPECT_NE(open_guard.check_url("file:///etc/passwd"), std::nullopt);
  EXPECT_EQ(open_guard.check_url("HTTP://example.com/"), std::nullopt);  // schemes know no case
  EXPECT_NE(open_guard.check_url("httpx://example.com/"), std::nullopt);
  const EgressGuard listed(EgressPolicy{{"API.example.com"}, {}});
  EXPECT_EQ(listed.check_url("https://api.EXAMPLE.com:8443/v1?q=1"), std::nullopt);
  EXPECT_EQ(listed.check_url("https://evil.com/api.example.com"),
            "egress refused: host evil.com is not in the allow-list");
  // The listed name is only a prefix of this host, so matching must cover the whole name.
  EXPECT_NE(listed.check_url("https://api.example.com.evil.com/"), std::nullopt);
  EXPECT_EQ(EgressGuard::host_of("http://[::1]:8080/x"), "::1");
  EXPECT_EQ(EgressGuard::host_of("not a url"), std::nullopt);
}

TEST(EgressGuard, TrustsOnlyTheTrustedOriginsSchemeHostAndPort) {
  const EgressGuard guard(EgressPolicy{{"example.com"}, {}}, "http://127.0.0.1:8080/sitemap.xml");
  EXPECT_TRUE(guard.is_trusted("http://127.0.0.1:8080/other?x=1"));
  EXPECT_EQ(guard.check_url("http://127.0.0.1:8080/other"), std::nullopt);
  // The first four each change one part of the origin: port, scheme, or host.
  for (const char* other : {"http://127.0.0.1:8081/", "https://127.0.0.1:8080/", "http://localhost:8080/",
                            "http://127.0.0.2:8080/", "not a url"}) {
    EXPECT_FALSE(guard.is_trusted(other)) << other;
  }
  EXPECT_NE(guard.check_url("http://localhost:8080/"), std::nullopt);
  EXPECT_FALSE(EgressGuard(EgressPolicy{}).is_trusted("http://127.0.0.1:8080/"));
}

}  // namespace
}  // namespace tarnwick::http
