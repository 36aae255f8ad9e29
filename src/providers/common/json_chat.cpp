#include "tarnwick/providers/common/json_chat.hpp"

#include <nlohmann/json.hpp>

#include "tarnwick/providers/common/provider_wire.hpp"

namespace tarnwick::providers::common {

core::ChatResponse ChatWire::read_reply_text(std::string_view body) const {
  return parse_reply_json(core::parse_json(body));
}

std::unique_ptr<core::ChatEventStream> decoded_stream(http::ReplyStream reply, std::unique_ptr<ChatEventDecoder> decoder,
                                                      const ProviderTransport& transport) {
  if (!transport.has_secrets()) return std::make_unique<DecodedChatStream>(std::move(reply), std::move(decoder));
  return std::make_unique<DecodedChatStream>(std::move(reply), std::move(decoder),
                                             [secrets = transport.secrets()](std::string text) {
                                               return redact_all(std::move(text), secrets);
                                             });
}

JsonChatModel::JsonChatModel(std::chrono::milliseconds timeout, std::string base_url, std::vector<std::string> secrets,
                             std::unique_ptr<const ChatWire> wire)
    : transport_(timeout, std::move(base_url), std::move(secrets)), wire_(std::move(wire)) {}

std::string JsonChatModel::cache_identity() const {
  // Not in the constructor: a wire reads its model's configuration, which a
  // subclass sets up after this base.
  std::call_once(identity_once_, [this] {
    std::string identity = wire_->endpoint(false);
    identity += '\n';
    identity += core::to_json_text(wire_->build_body({}, core::ChatOptions{}, false));
    identity_ = transport_.has_secrets() ? redact_all(std::move(identity), transport_.secrets()) : std::move(identity);
  });
  return identity_;
}

std::string JsonChatModel::prepare(std::span<const core::Message> messages, const core::ChatOptions& options,
                                   bool stream) const {
  const std::shared_ptr<const OnRequestHook>& hook = wire_->on_request();
  if (wire_->writes_body_text()) {
    wire_->trace_call(stream);
    // The hook is handed the request as a general value; without one, no
    // tree is built.
    if (hook && *hook) call_hook(hook, name(), wire_->build_body(messages, options, stream));
    return wire_->write_body(messages, options, stream);
  }
  const core::Json body = wire_->build_body(messages, options, stream);
  wire_->trace_call(stream);
  call_hook(hook, name(), body);
  return core::to_json_text(body);
}

core::ChatResponse JsonChatModel::do_invoke(std::vector<core::Message> messages, const core::ChatOptions& options) {
  return transport_.redacting([&] {
    std::string body = prepare(messages, options, false);
    std::vector<http::Header> headers = wire_->request_headers(body, false);
    const http::Reply reply = transport_.post_json_text(wire_->endpoint(false), std::move(headers), std::move(body),
                                                        wire_->status_wording(false));
    return ProviderTransport::read_json_with(reply,
                                             [&](std::string_view text) { return wire_->read_reply_text(text); });
  });
}

std::unique_ptr<core::ChatEventStream> JsonChatModel::do_stream(std::vector<core::Message> messages,
                                                                const core::ChatOptions& options) {
  return transport_.redacting([&] {
    std::string body = prepare(messages, options, true);
    std::vector<http::Header> headers = wire_->request_headers(body, true);
    return wire_->stream_over(transport_.open_json_text(wire_->endpoint(true), std::move(headers), std::move(body),
                                                        wire_->status_wording(true)),
                              transport_);
  });
}

}  // namespace tarnwick::providers::common
