// The signing every Bedrock call shares: the model's request path and the
// signed headers of a POSTed JSON body.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/aws/sigv4.hpp"
#include "tarnwick/http/client.hpp"
#include "tarnwick/providers/bedrock/chat.hpp"

namespace tarnwick::providers::bedrock {

// What a Bedrock request is signed and sent with.
struct SigningTarget {
  const aws::AwsCredentials& credentials;
  std::string_view region;
  const Endpoint& endpoint;
  std::string_view model_id;
};

// "/model/{model id as one segment}/{suffix}". A model id made of dots only
// has them encoded too, so that no client or proxy reads it as "." or "..".
std::string model_path(std::string_view model_id, std::string_view suffix);

// The URL of the model's `suffix` path.
std::string signed_url(const SigningTarget& target, std::string_view suffix);

// The headers of the POST of `body` (compact JSON) to the model's `suffix`
// path, signed with the current time: the content type, then the signature's.
// The authorization and session token are marked as credentials, so a
// redirect to another origin drops them.
std::vector<http::Header> signed_headers(const SigningTarget& target, std::string_view suffix, std::string_view body);

// The credentials of a client, kept out of its error texts.
std::vector<std::string> secrets_of(const aws::AwsCredentials& credentials);

}  // namespace tarnwick::providers::bedrock
