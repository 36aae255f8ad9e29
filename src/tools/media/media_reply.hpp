// The exchange the OpenAI-style media endpoints share: one request, the body
// read whole whatever the status, a refusal worded as the provider error
// "{tool} {status}: {detail}".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "tarnwick/service/client.hpp"

namespace tarnwick::tools::media {

// The tool's API client: no redirect followed, bodies bounded, `secret`
// and the user information of `base_url` kept out of every failure text.
service::Client media_client(std::chrono::seconds timeout, std::string_view tool, std::string_view base_url,
                             std::string_view secret);

// Sends `request` and returns the 2xx reply (its body whole, as it came).
// Throws core::Error other "{tool} send: ..." and "{tool} read body: ...",
// and provider "{tool} {status}: {detail}".
http::Reply media_exchange(const service::Client& client, http::Request request, std::string_view tool);

}  // namespace tarnwick::tools::media
