#include "tarnwick/aws/sigv4.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnwick::aws {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

const AwsCredentials kKey{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", std::nullopt};
const AwsCredentials kTemporary{"ASIAEXAMPLE", "secret", "token=="};
// 2026-03-04T05:06:07Z
const system_clock::time_point kTime{seconds{1772600767}};

nlohmann::json load_cases() {
  const char* source = std::getenv("TARNWICK_SOURCE_DIR");
  std::ifstream file(std::string(source != nullptr ? source : ".") + "/tests/native/aws/fixtures/sigv4_cases.json");
  std::stringstream text;
  text << file.rdbuf();
  return nlohmann::json::parse(text.str());
}

SignedHeaders sign_bedrock(const AwsCredentials& credentials, std::string_view body, system_clock::time_point time,
                           std::span<const SigningHeader> headers) {
  return sign_request(credentials, {.method = "POST",
                                    .host = "bedrock-runtime.us-east-1.amazonaws.com",
                                    .path = "/model/m/invoke",
                                    .query = "",
                                    .body = body,
                                    .headers = headers,
                                    .region = "us-east-1",
                                    .service = "bedrock",
                                    .time = time});
}

std::string signed_names(const SignedHeaders& headers) {
  const std::string& text = headers.authorization;
  const std::size_t start = text.find("SignedHeaders=") + 14;
  return text.substr(start, text.find(',', start) - start);
}

// Every request of the table, signed by botocore under a frozen clock
// (scripts/make_sigv4_fixture.py), must come out byte for byte the same.
TEST(SignRequest, AgreesWithBotocore) {
  const nlohmann::json cases = load_cases();
  ASSERT_GE(cases.size(), 10u);
  for (const nlohmann::json& item : cases) {
    SCOPED_TRACE(item["name"].get<std::string>());
    const nlohmann::json& key = item["credentials"];
    AwsCredentials credentials{key["access_key_id"], key["secret_access_key"], std::nullopt};
    if (key.contains("session_token")) credentials.session_token = key["session_token"].get<std::string>();
    std::vector<std::pair<std::string, std::string>> query;
    for (const auto& pair : item["query"]) query.emplace_back(pair[0], pair[1]);
    std::vector<std::string> header_texts;
    for (const auto& pair : item["headers"]) {
      header_texts.push_back(pair[0]);
      header_texts.push_back(pair[1]);
    }
    std::vector<SigningHeader> headers;
    for (std::size_t index = 0; index < header_texts.size(); index += 2) {
      headers.push_back({header_texts[index], header_texts[index + 1]});
    }
    const std::string path = uri_encode_path(item["path"].get<std::string>());
    const std::string query_text = canonical_query(query);
    const std::string body = item["body"];
    const std::string method = item["method"], host = item["host"], region = item["region"],
                      service = item["service"];
    const SignedHeaders signed_headers =
        sign_request(credentials, {.method = method,
                                   .host = host,
                                   .path = path,
                                   .query = query_text,
                                   .body = body,
                                   .headers = headers,
                                   .region = region,
                                   .service = service,
                                   .time = system_clock::time_point{seconds{item["epoch_seconds"].get<long>()}}});
    const nlohmann::json& expected = item["expected"];
    EXPECT_EQ(signed_headers.authorization, expected["authorization"]);
    EXPECT_EQ(signed_headers.amz_date, expected["amz_date"]);
    EXPECT_EQ(signed_headers.content_sha256, expected["content_sha256"]);
    EXPECT_EQ(signed_headers.security_token.has_value(), expected.contains("security_token"));
    if (expected.contains("security_token") && signed_headers.security_token) {
      EXPECT_EQ(*signed_headers.security_token, expected["security_token"]);
    }
  }
}

TEST(SignRequest, SignedHeaderNamesWithAndWithoutSessionToken) {
  const SigningHeader content_type[] = {{"content-type", "application/json"}};
  EXPECT_EQ(signed_names(sign_bedrock(kKey, "{}", kTime, content_type)), "content-type;host;x-amz-content-sha256;x-amz-date");
  const SignedHeaders with_token = sign_bedrock(kTemporary, "{}", kTime, content_type);
  EXPECT_EQ(signed_names(with_token), "content-type;host;x-amz-content-sha256;x-amz-date;x-amz-security-token");
  EXPECT_EQ(with_token.security_token, "token==");
  EXPECT_EQ(sign_bedrock(kKey, "{}", kTime, content_type).security_token, std::nullopt);
}

TEST(SignRequest, CallerHeadersAreLowerCasedTrimmedAndNeverMerged) {
  const SigningHeader padded[] = {{"Content-Type", "  application/json  "}};
  const SigningHeader plain[] = {{"content-type", "application/json"}};
  EXPECT_EQ(sign_bedrock(kKey, "{}", kTime, padded).authorization, sign_bedrock(kKey, "{}", kTime, plain).authorization);
  // A caller's own host entry is a second host line, after the fixed one.
  const SigningHeader host[] = {{"Host", "elsewhere"}};
  EXPECT_EQ(signed_names(sign_bedrock(kKey, "", kTime, host)), "host;host;x-amz-content-sha256;x-amz-date");
}

TEST(SignRequest, DatesScopeAndEmptyBody) {
  const SignedHeaders headers = sign_bedrock(kKey, "", kTime, {});
  EXPECT_EQ(headers.amz_date, "20260304T050607Z");
  EXPECT_EQ(headers.content_sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(headers.authorization.rfind("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20260304/us-east-1/bedrock/aws4_request, ", 0),
            0u);
  EXPECT_EQ(headers.authorization.find(kKey.secret_access_key), std::string::npos);
}

TEST(SignRequest, DeterministicAndTimeSensitive) {
  const SignedHeaders first = sign_bedrock(kKey, "x", kTime, {});
  EXPECT_EQ(sign_bedrock(kKey, "x", kTime, {}).authorization, first.authorization);
  const SignedHeaders later = sign_bedrock(kKey, "x", kTime + seconds{1}, {});
  EXPECT_EQ(later.amz_date, "20260304T050608Z");
  EXPECT_NE(later.authorization, first.authorization);
  // The scope (date/region/service) changes only with the date.
  const auto scope = [](const SignedHeaders& headers) { return headers.authorization.substr(0, headers.authorization.find(',')); };
  EXPECT_EQ(scope(later), scope(first));
  const SignedHeaders next_day = sign_bedrock(kKey, "x", kTime + std::chrono::hours{24}, {});
  EXPECT_NE(scope(next_day), scope(first));
}

TEST(UriEncode, SegmentsAndPaths) {
  struct Case {
    std::string_view input, segment, path;
  };
  const Case cases[] = {
      {"anthropic.claude-v2:1", "anthropic.claude-v2%3A1", "anthropic.claude-v2%3A1"},
      {"a/b", "a%2Fb", "a/b"},
      {"\xc3\xa9", "%C3%A9", "%C3%A9"},
      {"A-z_0.9~", "A-z_0.9~", "A-z_0.9~"},
      {"a b+%", "a%20b%2B%25", "a%20b%2B%25"},
      {"", "", ""},
  };
  for (const Case& item : cases) {
    EXPECT_EQ(uri_encode_segment(item.input), item.segment) << item.input;
    EXPECT_EQ(uri_encode_path(item.input), item.path) << item.input;
  }
  // The canonical path of a request path is its second encoding.
  EXPECT_EQ(uri_encode_path("/model/" + uri_encode_segment("arn:aws:x/y") + "/invoke"), "/model/arn%253Aaws%253Ax%252Fy/invoke");
}

TEST(CanonicalQuery, EncodesAndSortsPairs) {
  const std::vector<std::pair<std::string, std::string>> parameters = {
      {"prefix", "a b/c"}, {"b", "2"}, {"b", "1"}, {"A", ""}};
  EXPECT_EQ(canonical_query(parameters), "A=&b=1&b=2&prefix=a%20b%2Fc");
  EXPECT_EQ(canonical_query({}), "");
}

TEST(HostOf, AuthorityWithoutUserInformation) {
  struct Case {
    const char* url;
    const char* host;
  };
  const Case cases[] = {
      {"https://bedrock-runtime.us-east-1.amazonaws.com", "bedrock-runtime.us-east-1.amazonaws.com"},
      {"http://127.0.0.1:9000/bucket/key", "127.0.0.1:9000"},
      // The user information travels as Basic authorization, never in Host.
      {"http://user:pa%2Fss@gateway:8443/aws", "gateway:8443"},
      {"http://a@b@gateway?x=@y", "gateway"},
      {"https://gateway#@fragment", "gateway"},
      {"gateway/path", "gateway"},
  };
  for (const Case& item : cases) EXPECT_EQ(host_of(item.url), item.host) << item.url;
}

}  // namespace
}  // namespace tarnwick::aws
