// The S3 loader: the objects of one bucket of S3 (or of any store speaking
// its REST interface with path-style addresses) as documents, one per object
// whose body is UTF-8 text ("s3://{bucket}/{key}"), in listing order. Every
// request is a GET signed with AWS Signature Version 4 for "s3"; signed
// requests follow no redirects and send their path exactly as signed.
//
// Every failure is a LoaderError::Message ("s3 build: ...", "s3 list send:
// ...", "s3 list read: ...", "s3 list {status}: {body}", "s3 get send: ...",
// "s3 get read: ..."); an object that answers with an error status, is not
// UTF-8 or outgrows its listed size past the limit is skipped with a trace
// event (target "tarnwick_loaders::s3").
//
// Thread-safety: as every loader; the secret is only used to sign.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick/aws/sigv4.hpp"
#include "tarnwick/loaders/loader.hpp"

namespace tarnwick::loaders::services {

struct S3Settings {
  aws::AwsCredentials credentials;
  std::string region;
  std::string bucket;
  std::optional<std::string> prefix;
  std::vector<std::string> extensions;  // normalised (see normalized_extension); empty: no filter
  std::vector<std::string> exclude_paths = {".git/", "node_modules/"};
  std::uint64_t max_files = 500;
  std::uint64_t max_file_size_bytes = 10485760;
  std::optional<std::string> base_url;  // scheme, host, optional port; none: the public regional endpoint
  std::chrono::seconds timeout{30};
};

// A listing that keeps answering with more pages ends here, with a warning.
inline constexpr std::uint64_t kMaxS3ListPages = 100000;

class S3Loader final {
 public:
  explicit S3Loader(S3Settings settings) : settings_(std::move(settings)) {}
  Documents load() const;

  // "md", "MD" and ".md" all become ".md"; "" becomes ".".
  static std::string normalized_extension(std::string extension);

 private:
  S3Settings settings_;
};

// The text between the first "<tag>" and the next "</tag>", verbatim; none
// when there is no such element.
std::optional<std::string_view> s3_xml_text(std::string_view xml, std::string_view tag);

// The five predefined XML entities and numeric character references decoded,
// once each; anything else is left as written.
std::string decode_xml_text(std::string_view text);

}  // namespace tarnwick::loaders::services
