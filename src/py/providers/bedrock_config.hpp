// The native configuration both Bedrock chat classes are built from: their
// constructors take the same credentials, region, model and limits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "providers/provider_settings.hpp"
#include "providers/request_hook.hpp"
#include "tarnwick/providers/bedrock/chat.hpp"

namespace tarnwick::py::providers {

inline ::tarnwick::providers::bedrock::BedrockChatConfig bedrock_chat_config(
    std::string access_key_id, std::string secret_access_key, std::string region, std::string model_id,
    std::optional<std::string> session_token, std::optional<std::string> endpoint_override,
    std::uint64_t timeout_s, std::uint32_t max_tokens, const RequestHook& hook) {
  ::tarnwick::providers::bedrock::BedrockChatConfig config;
  config.credentials = {std::move(access_key_id), std::move(secret_access_key), std::move(session_token)};
  config.region = std::move(region);
  config.model_id = std::move(model_id);
  config.endpoint_override = std::move(endpoint_override);
  config.timeout = timeout_from_seconds(timeout_s);
  config.on_request = hook.native();
  config.max_tokens = max_tokens;
  return config;
}

}  // namespace tarnwick::py::providers
