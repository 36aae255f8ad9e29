#include <nlohmann/json.hpp>

#include "event_stream_chat.hpp"
#include "signed_request.hpp"
#include "tarnwick/providers/bedrock/chat.hpp"
#include "tarnwick/trace/trace.hpp"

namespace tarnwick::providers::bedrock {
namespace {

constexpr std::string_view kTraceTarget = "tarnwick_providers_bedrock";

}  // namespace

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
    : config_(std::move(config)), endpoint_(resolve_endpoint(config_.endpoint_override, config_.region)) {}

std::string BedrockClient::url(std::string_view suffix) const {
  return signed_url({config_.credentials, config_.region, endpoint_, config_.model_id}, suffix);
}

std::vector<http::Header> BedrockClient::signed_headers(std::string_view body, std::string_view suffix) const {
  return bedrock::signed_headers({config_.credentials, config_.region, endpoint_, config_.model_id}, suffix, body);
}

BedrockChatModel::BedrockChatModel(BedrockChatConfig config, const BedrockOperations& operations)
    : JsonChatModel(config.timeout, secrets_of(config.credentials)),
      client_(std::move(config)),
      operations_(operations) {}

std::string BedrockChatModel::endpoint(bool stream) const {
  return client_.url(stream ? operations_.stream_suffix : operations_.invoke_suffix);
}

std::vector<http::Header> BedrockChatModel::request_headers(std::string_view body, bool stream) const {
  std::vector<http::Header> headers =
      client_.signed_headers(body, stream ? operations_.stream_suffix : operations_.invoke_suffix);
  if (stream) {
    TARNWICK_DEBUG(kTraceTarget, operations_.stream_event, {"model", name()});
  } else {
    TARNWICK_DEBUG(kTraceTarget, operations_.invoke_event, {"model", name()}, {"host", client_.endpoint().host});
  }
  return headers;
}

common::StatusWording BedrockChatModel::status_wording(bool stream) const {
  if (stream) return {operations_.stream_status_prefix, false};
  return {};
}

std::unique_ptr<core::ChatEventStream> BedrockChatModel::stream_over(http::ReplyStream reply) const {
  return decode_pieces(body_pieces(std::move(reply)));
}

}  // namespace tarnwick::providers::bedrock
