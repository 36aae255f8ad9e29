#include <nlohmann/json.hpp>

#include "signed_request.hpp"
#include "tarnwick/providers/bedrock/chat.hpp"

namespace tarnwick::providers::bedrock {

Endpoint resolve_endpoint(const std::optional<std::string>& endpoint_override, std::string_view region) {
  Endpoint endpoint;
  if (endpoint_override) {
    endpoint.base_url = *endpoint_override;
  } else {
    endpoint.base_url = "https://bedrock-runtime.";
    endpoint.base_url.append(region).append(".amazonaws.com");
  }
  while (!endpoint.base_url.empty() && endpoint.base_url.back() == '/') endpoint.base_url.pop_back();
  std::string_view rest = endpoint.base_url;
  if (const std::size_t scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    rest.remove_prefix(scheme_end + 3);
  }
  endpoint.host = std::string(rest.substr(0, rest.find('/')));
  return endpoint;
}

BedrockClient::BedrockClient(BedrockChatConfig config)
    : config_(std::move(config)),
      endpoint_(resolve_endpoint(config_.endpoint_override, config_.region)),
      transport_(config_.timeout) {}

http::Request BedrockClient::prepare(const core::Json& body, std::string_view suffix) const {
  if (config_.on_request && *config_.on_request) (*config_.on_request)(config_.model_id, body);
  return signed_post({config_.credentials, config_.region, endpoint_, config_.model_id}, suffix, body);
}

}  // namespace tarnwick::providers::bedrock
