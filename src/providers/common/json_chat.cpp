#include "tarnwick/providers/common/json_chat.hpp"

#include <nlohmann/json.hpp>

#include "tarnwick/providers/common/provider_wire.hpp"

namespace tarnwick::providers::common {

JsonChatModel::JsonChatModel(std::chrono::milliseconds timeout, std::vector<std::string> secrets)
    : transport_(timeout, std::move(secrets)) {}

core::ChatResponse JsonChatModel::read_reply_text(std::string_view body) const {
  return parse_reply_json(core::parse_json(body));
}

std::string JsonChatModel::prepare(std::span<const core::Message> messages, const core::ChatOptions& options,
                                   bool stream) const {
  if (writes_body_text()) {
    trace_call(stream);
    // The hook is handed the request as a general value; without one, no
    // tree is built.
    const std::shared_ptr<const OnRequestHook>& hook = on_request();
    if (hook && *hook) call_hook(hook, name(), build_body(messages, options, stream));
    return write_body(messages, options, stream);
  }
  const core::Json body = build_body(messages, options, stream);
  trace_call(stream);
  call_hook(on_request(), name(), body);
  return core::to_json_text(body);
}

core::ChatResponse JsonChatModel::do_invoke(std::vector<core::Message> messages, const core::ChatOptions& options) {
  return transport_.redacting([&] {
    std::string body = prepare(messages, options, false);
    std::vector<http::Header> headers = request_headers(body, false);
    const http::Reply reply =
        transport_.post_json_text(endpoint(false), std::move(headers), std::move(body), status_wording(false));
    return ProviderTransport::read_json_with(reply, [&](std::string_view text) { return read_reply_text(text); });
  });
}

std::unique_ptr<core::ChatEventStream> JsonChatModel::do_stream(std::vector<core::Message> messages,
                                                                const core::ChatOptions& options) {
  return transport_.redacting([&] {
    std::string body = prepare(messages, options, true);
    std::vector<http::Header> headers = request_headers(body, true);
    return stream_over(
        transport_.open_json_text(endpoint(true), std::move(headers), std::move(body), status_wording(true)));
  });
}

std::unique_ptr<core::ChatEventStream> JsonChatModel::decoded_stream(http::ReplyStream reply,
                                                                     std::unique_ptr<ChatEventDecoder> decoder) const {
  if (!transport_.has_secrets()) return std::make_unique<DecodedChatStream>(std::move(reply), std::move(decoder));
  return std::make_unique<DecodedChatStream>(std::move(reply), std::move(decoder),
                                             [secrets = transport_.secrets()](std::string text) {
                                               return redact_all(std::move(text), secrets);
                                             });
}

}  // namespace tarnwick::providers::common
