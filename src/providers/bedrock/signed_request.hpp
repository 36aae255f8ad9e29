// The sending procedure every Bedrock call shares: the model's request path,
// the signed POST of a JSON body, and the mapping of transport and status
// failures to core errors.
#pragma once

#include <string>
#include <string_view>

#include "tarnwick/aws/sigv4.hpp"
#include "tarnwick/core/json.hpp"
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

// The POST of `body` (compact JSON) to the model's `suffix` path, signed with
// the current time. The authorization and session token are marked as
// credentials, so a redirect to another origin drops them.
http::Request signed_post(const SigningTarget& target, std::string_view suffix, const core::Json& body);

// Client::send / open / PendingReply::wait with a transport failure as
// core::Error "send: {}".
http::Reply send_or_fail(const http::Client& client, http::Request request);
http::ReplyStream open_or_fail(const http::Client& client, http::Request request);
http::Reply wait_or_fail(http::PendingReply pending);

bool is_success(int status);

// Throws the error of a reply outside 200 to 299: rate limited (0 ms) for 429
// when `is_429_rate_limited`, otherwise "{prefix}{code} {reason}: {body}".
[[noreturn]] void fail_status(int status, std::string_view body, std::string_view prefix, bool is_429_rate_limited);

// The body of a whole reply as error text, its first few KiB at most
// (http::quoted_body): empty when it broke off.
std::string error_body(const http::Reply& reply);

// A streamed reply's body as error text, read no further than the quote
// needs (http::read_quoted_body): empty when it broke off.
std::string error_body(http::ReplyStream& reply);

}  // namespace tarnwick::providers::bedrock
