// The request frame the Cohere chat and embed clients share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/providers/common/provider_transport.hpp"
#include "tarnwick/providers/common/provider_wire.hpp"

namespace tarnwick::providers::cohere {

// The bearer authorisation and "accept: application/json" (streams included).
inline std::vector<http::Header> request_headers(std::string_view api_key) {
  return {{"authorization", "Bearer " + std::string(api_key), true}, {"accept", "application/json", false}};
}

// The base URL without its trailing slashes, followed by `path`.
inline std::string endpoint(std::string_view base_url, std::string_view path) {
  return std::string(common::without_trailing_slashes(base_url)).append(path);
}

}  // namespace tarnwick::providers::cohere
