// AWS Signature Version 4: the signer every request to an AWS service goes
// through (Bedrock's runtime calls, S3 reads), and the percent-encodings that
// build the paths and queries it signs.
//
// The signer is pure: it reads no clock and no environment, so the same inputs
// always give the same signature. Credentials are held by the caller and never
// leave this code except as the derived signature (and the session token,
// which AWS requires as a header); nothing here logs or formats them.
//
// All functions may run on any thread at once.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::aws {

struct AwsCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;  // sent as x-amz-security-token when set
};

struct SigningHeader {
  std::string_view name;
  std::string_view value;
};

// What is signed. Every field is borrowed for the duration of the call.
struct SigningRequest {
  std::string_view method;   // upper-cased for the canonical request
  std::string_view host;     // the Host the request is sent with (with ":port" when not the default)
  std::string_view path;     // already in canonical form (see uri_encode_path); signed as given
  std::string_view query;    // already in canonical form (see canonical_query); empty for none
  std::string_view body;
  std::span<const SigningHeader> headers;  // signed besides host, x-amz-*; must be sent as given
  std::string_view region;
  std::string_view service;
  std::chrono::system_clock::time_point time;  // whole seconds count
};

// The headers to send with the request.
struct SignedHeaders {
  std::string authorization;
  std::string amz_date;        // x-amz-date: "YYYYMMDDTHHMMSSZ"
  std::string content_sha256;  // x-amz-content-sha256: the body's SHA-256 in hexadecimal
  std::optional<std::string> security_token;  // x-amz-security-token, when the credentials hold one
};

// Signs `request`. Cannot fail: every input, empty texts and bodies included,
// yields a signature. Header names are lower-cased (ASCII: names an HTTP
// request can carry) and values trimmed of Unicode white space at both ends
// with inner runs of white space collapsed to one space, as AWS canonicalises
// them; entries with equal names are kept in their order, none merged.
SignedHeaders sign_request(const AwsCredentials& credentials, const SigningRequest& request);

// Percent-encodes every byte but the unreserved characters A-Z a-z 0-9 - . _ ~
// and the slash, as "%XX" with upper-case digits. Used for the canonical form
// of a request path: services other than S3 sign the path encoded once more.
std::string uri_encode_path(std::string_view text);

// The same, encoding the slash too (as %2F): one path segment or one query
// name or value. An identifier encoded so can never add segments to a path.
std::string uri_encode_segment(std::string_view text);

// The canonical query of `parameters`: each name and value encoded with
// uri_encode_segment, pairs sorted by encoded name and then value, joined as
// "name=value" with "&". The same text is sent as the URL's query.
std::string canonical_query(std::span<const std::pair<std::string, std::string>> parameters);

// The Host a request to `url` is sent and signed with: its host and port,
// without the scheme, the path and the user information (which travels as
// Basic authorization, never in Host).
std::string host_of(std::string_view url);

// "YYYYMMDDTHHMMSSZ" in UTC.
std::string amz_date(std::chrono::system_clock::time_point time);

}  // namespace tarnwick::aws
