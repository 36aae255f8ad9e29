/*
 * Turns a request and a set of credentials into the headers of AWS Signature Version 4, and
 * supplies the encodings that paths and queries need beforehand. sign_request works in a fixed
 * order: date and body hash, sorted header block, canonical request, string to sign, and last a
 * chain of HMACs whose final key signs that string. Each stage is built from the one before, so a
 * single changed byte early on gives a different signature. Path and query enter untouched, and no
 * state survives a call.
 */
#include "tarnwick/aws/sigv4.hpp"

#include <algorithm>
#include <ctime>

#include "tarnwick/aws/digest.hpp"

namespace tarnwick::aws {
namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

// Compares against fixed ASCII ranges instead of using isalnum, whose answer depends on the
// process locale.
bool is_unreserved(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
         byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes: the bytes C3 A9
// give "%C3%A9". A percent sign is escaped as well, so encoding twice differs from encoding once:
// "%20" becomes "%2520".
std::string percent_encode(std::string_view text, bool keep_slash) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  for (const char character : text) {
    // Where char is signed, bytes from 0x80 up are negative; without the cast the shift below
    // would index before kDigits.
    const auto byte = static_cast<unsigned char>(character);
    if (is_unreserved(byte) || (keep_slash && byte == '/')) {
      encoded.push_back(character);
    } else {
      encoded.push_back('%');
      encoded.push_back(kDigits[byte >> 4]);
      encoded.push_back(kDigits[byte & 0x0f]);
    }
  }
  return encoded;
}

// The length in bytes of the Unicode white-space character (the White_Space
// property) that starts at `position`, or 0 when none does.
std::size_t white_space_at(std::string_view text, std::size_t position) {
  // Reads past the end yield 0, which matches none of the sequences below, so a character cut off
  // at the end of the text counts as no white space.
  const auto byte = [&](std::size_t offset) -> unsigned {
    return position + offset < text.size() ? static_cast<unsigned char>(text[position + offset]) : 0u;
  };
  const unsigned first = byte(0);
  if ((first >= 0x09 && first <= 0x0d) || first == 0x20) return 1;
  if (first == 0xc2 && (byte(1) == 0x85 || byte(1) == 0xa0)) return 2;
  if (first == 0xe1 && byte(1) == 0x9a && byte(2) == 0x80) return 3;  // U+1680
  if (first == 0xe2 && byte(1) == 0x80) {
    const unsigned third = byte(2);
    // U+2000..U+200A, U+2028, U+2029, U+202F
    if ((third >= 0x80 && third <= 0x8a) || third == 0xa8 || third == 0xa9 || third == 0xaf) return 3;
  }
  if (first == 0xe2 && byte(1) == 0x81 && byte(2) == 0x9f) return 3;  // U+205F
  if (first == 0xe3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Trimmed at both ends, inner runs of white space as one space.
std::string canonical_value(std::string_view value) {
  std::string result;
  result.reserve(value.size());
  bool is_pending_space = false;
  std::size_t position = 0;
  while (position < value.size()) {
    if (const std::size_t width = white_space_at(value, position)) {
      // White space is only noted here and written once a further visible byte arrives. Leading
      // space is dropped because the result is still empty, trailing space because nothing
      // follows: "  a \t b " becomes "a b".
      is_pending_space = !result.empty();
      position += width;
      continue;
    }
    if (is_pending_space) result.push_back(' ');
    is_pending_space = false;
    // Copying one byte at a time cannot split a character wrongly: UTF-8 continuation bytes lie in
    // 0x80 to 0xBF, and no white-space sequence tested above starts with such a byte.
    result.push_back(value[position++]);
  }
  return result;
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& character : lower) {
    if (character >= 'A' && character <= 'Z') character = static_cast<char>(character - 'A' + 'a');
  }
  return lower;
}

std::string format_utc(std::chrono::system_clock::time_point time, const char* format) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm fields{};
  gmtime_r(&seconds, &fields);
  char text[32];
  // strftime returns 0 when the text does not fit, which gives an empty string; the amz_date
  // format needs 16 characters for a four-digit year.
  const std::size_t length = std::strftime(text, sizeof text, format, &fields);
  return std::string(text, length);
}

}  // namespace

std::string uri_encode_path(std::string_view text) { return percent_encode(text, true); }

std::string uri_encode_segment(std::string_view text) { return percent_encode(text, false); }

std::string canonical_query(std::span<const std::pair<std::string, std::string>> parameters) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(parameters.size());
  for (const auto& [name, value] : parameters) encoded.emplace_back(uri_encode_segment(name), uri_encode_segment(value));
  // Sorting comes after encoding because the two orders differ: raw "a-" sorts before "a/", but
  // encoded "a%2F" sorts before "a-".
  std::sort(encoded.begin(), encoded.end());
  std::string query;
  for (const auto& [name, value] : encoded) {
    // A non-empty query is enough to tell that a pair precedes, since even an empty name and value
    // leave "=" behind.
    if (!query.empty()) query.push_back('&');
    query.append(name).append("=").append(value);
  }
  return query;
}

std::string host_of(std::string_view url) {
  if (const std::size_t scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
    url.remove_prefix(scheme_end + 3);
  }
  std::string_view authority = url.substr(0, url.find_first_of("/?#"));
  // The last "@" counts, so one inside the password goes away with it.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return std::string(authority);
}

std::string amz_date(std::chrono::system_clock::time_point time) { return format_utc(time, "%Y%m%dT%H%M%SZ"); }

SignedHeaders sign_request(const AwsCredentials& credentials, const SigningRequest& request) {
  SignedHeaders signed_headers;
  signed_headers.amz_date = amz_date(request.time);
  // The day is cut from the timestamp already formatted, so the scope and the x-amz-date header
  // cannot name different days.
  const std::string date = signed_headers.amz_date.substr(0, 8);
  signed_headers.content_sha256 = hex_lower(sha256(request.body));
  signed_headers.security_token = credentials.session_token;

  std::vector<std::pair<std::string, std::string>> entries;
  // Four extra places: host, body hash, date and the optional session token.
  entries.reserve(request.headers.size() + 4);
  entries.emplace_back("host", std::string(request.host));
  entries.emplace_back("x-amz-content-sha256", signed_headers.content_sha256);
  entries.emplace_back("x-amz-date", signed_headers.amz_date);
  if (credentials.session_token) entries.emplace_back("x-amz-security-token", *credentials.session_token);
  for (const SigningHeader& header : request.headers) {
    entries.emplace_back(ascii_lower(header.name), canonical_value(header.value));
  }
  // Only names are compared, and the sort is stable, so headers of equal name stay in the order
  // they were added.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& left, const auto& right) { return left.first < right.first; });

  std::string canonical_headers;
  std::string signed_names;
  // One loop builds both texts, which keeps the list of names in step with the order of the header
  // lines.
  for (const auto& [name, value] : entries) {
    canonical_headers.append(name).append(":").append(value).append("\n");
    if (!signed_names.empty()) signed_names.push_back(';');
    signed_names.append(name);
  }

  std::string canonical_request;
  canonical_request.reserve(canonical_headers.size() + request.path.size() + request.query.size() + 160);
  for (const char character : request.method) {
    canonical_request.push_back(character >= 'a' && character <= 'z' ? static_cast<char>(character - 'a' + 'A')
                                                                      : character);
  }
  canonical_request.append("\n").append(request.path);
  canonical_request.append("\n").append(request.query);
  canonical_request.append("\n").append(canonical_headers);
  // Every header line already ends in a newline, so this one produces the blank line that
  // separates the header block from the list of names.
  canonical_request.append("\n").append(signed_names);
  canonical_request.append("\n").append(signed_headers.content_sha256);

  // The scope has the form "YYYYMMDD/us-east-1/s3/aws4_request". It appears in the string to sign
  // and again in the Credential field, and its four parts are, in the same order, the inputs of
  // the key chain below.
  std::string scope = date;
  scope.append("/").append(request.region).append("/").append(request.service).append("/aws4_request");

  std::string string_to_sign(kAlgorithm);
  string_to_sign.append("\n").append(signed_headers.amz_date);
  string_to_sign.append("\n").append(scope);
  string_to_sign.append("\n").append(hex_lower(sha256(canonical_request)));

  std::string secret_key = "AWS4" + credentials.secret_access_key;
  const Digest date_key = hmac_sha256(secret_key, date);
  std::fill(secret_key.begin(), secret_key.end(), '\0');
  // Each step is keyed with the raw 32 bytes of the previous digest, not its hexadecimal form.
  // as_bytes only borrows, so the digests are named locals that outlive the calls reading them.
  const Digest region_key = hmac_sha256(as_bytes(date_key), request.region);
  const Digest service_key = hmac_sha256(as_bytes(region_key), request.service);
  const Digest signing_key = hmac_sha256(as_bytes(service_key), "aws4_request");
  const std::string signature = hex_lower(hmac_sha256(as_bytes(signing_key), string_to_sign));

  // The scope and header names are repeated in clear because the service needs both to rebuild the
  // string that was signed.
  signed_headers.authorization = std::string(kAlgorithm);
  signed_headers.authorization.append(" Credential=").append(credentials.access_key_id).append("/").append(scope);
  signed_headers.authorization.append(", SignedHeaders=").append(signed_names);
  signed_headers.authorization.append(", Signature=").append(signature);
  return signed_headers;
}

}  // namespace tarnwick::aws
