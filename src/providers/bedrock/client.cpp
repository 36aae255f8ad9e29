/*
 * Holds what the Bedrock chat models share: where requests go, how they are signed, and the
 * adapter through which the common chat frame reaches one API's functions. BedrockChatModel hands
 * the frame a BedrockWire, which takes settings, URL and signed headers from the model's
 * BedrockClient, and body building, reply parsing and stream decoding from a BedrockOperations
 * table. The stream flag picks the path suffix, so the URL and the signature of one call must be
 * asked for with the same flag.
 */
#include <nlohmann/json.hpp>

#include "event_stream_chat.hpp"
#include "signed_request.hpp"
#include "tarnwick/providers/bedrock/chat.hpp"
#include "tarnwick/trace/trace.hpp"

namespace tarnwick::providers::bedrock {
namespace {

constexpr std::string_view kTraceTarget = "tarnwick_providers_bedrock";

}  // namespace

// An override wins whenever it is set, even to an empty string, because the test is for presence.
// Slashes are trimmed before the host is derived, so both fields come from the same final URL.
Endpoint resolve_endpoint(const std::optional<std::string>& endpoint_override, std::string_view region) {
  Endpoint endpoint;
  if (endpoint_override) {
    endpoint.base_url = *endpoint_override;
  } else {
    endpoint.base_url = "https://bedrock-runtime.";
    endpoint.base_url.append(region).append(".amazonaws.com");
  }
  while (!endpoint.base_url.empty() && endpoint.base_url.back() == '/') endpoint.base_url.pop_back();
  endpoint.host = aws::host_of(endpoint.base_url);
  return endpoint;
}

// endpoint_ is resolved from config_, since the parameter has been moved from by then. This relies
// on config_ being declared before endpoint_ in the class.
BedrockClient::BedrockClient(BedrockChatConfig config)
    : config_(std::move(config)), endpoint_(resolve_endpoint(config_.endpoint_override, config_.region)) {}

std::string BedrockClient::url(std::string_view suffix) const {
  return signed_url({config_.credentials, config_.region, endpoint_, config_.model_id}, suffix);
}

std::vector<http::Header> BedrockClient::signed_headers(std::string_view body, std::string_view suffix) const {
  return bedrock::signed_headers({config_.credentials, config_.region, endpoint_, config_.model_id}, suffix, body);
}

namespace {

// Keeps references, not copies: both the model and the operations table must outlive this object.
class BedrockWire final : public common::ChatWire {
 public:
  BedrockWire(const BedrockChatModel& chat, const BedrockOperations& operations)
      : chat_(chat), operations_(operations) {}

  const std::shared_ptr<const common::OnRequestHook>& on_request() const override {
    return chat_.client().config().on_request;
  }
  // The stream flag is ignored because the whole and the streamed operation take the same body and
  // differ in their path.
  core::Json build_body(std::span<const core::Message> messages, const core::ChatOptions& options,
                        bool) const override {
    return operations_.build_request(messages, options, chat_.client().config().max_tokens);
  }
  std::string endpoint(bool stream) const override { return chat_.client().url(suffix(stream)); }
  // Signs the request, then emits the trace event of the call.
  std::vector<http::Header> request_headers(std::string_view body, bool stream) const override {
    // The signature is made over this body and suffix, so the body must be the exact text that is
    // sent, and the suffix the one endpoint() picks for the same flag.
    std::vector<http::Header> headers = chat_.client().signed_headers(body, suffix(stream));
    if (stream) {
      TARNWICK_DEBUG(kTraceTarget, operations_.stream_event, {"model", chat_.name()});
    } else {
      TARNWICK_DEBUG(kTraceTarget, operations_.invoke_event, {"model", chat_.name()},
                     {"host", chat_.client().endpoint().host});
    }
    return headers;
  }
  common::StatusWording status_wording(bool stream) const override {
    if (stream) return {operations_.stream_status_prefix, false};
    return {};
  }
  core::ChatResponse parse_reply_json(const core::Json& reply) const override {
    return operations_.parse_reply(reply, chat_.name());
  }
  std::unique_ptr<core::ChatEventStream> stream_over(http::ReplyStream reply,
                                                     const common::ProviderTransport&) const override {
    return operations_.decode_stream(body_pieces(std::move(reply)), std::string(chat_.name()));
  }

 private:
  std::string_view suffix(bool stream) const { return stream ? operations_.stream_suffix : operations_.invoke_suffix; }

  const BedrockChatModel& chat_;
  const BedrockOperations& operations_;
};

}  // namespace

// The base class is built before client_, so everything it needs is read from `config` before the
// move in the last initializer. The wire receives *this while client_ does not exist yet; that
// works because its constructor merely binds the reference.
BedrockChatModel::BedrockChatModel(BedrockChatConfig config, const BedrockOperations& operations)
    : JsonChatModel(config.timeout, config.endpoint_override.value_or(std::string()), secrets_of(config.credentials),
                    std::make_unique<BedrockWire>(*this, operations)),
      client_(std::move(config)) {}

}  // namespace tarnwick::providers::bedrock
