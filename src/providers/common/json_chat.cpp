#include "tarnwick/providers/common/json_chat.hpp"

#include <cctype>
#include <deque>

#include <nlohmann/json.hpp>

#include "tarnwick/providers/common/provider_wire.hpp"

namespace tarnwick::providers::common {

namespace {

// Whether the reply's head says its body is JSON ("application/json", or a
// type with the "+json" suffix), whatever its parameters and case.
bool has_json_body(const std::vector<http::Header>& headers) {
  const std::optional<std::string_view> content_type = http::find_header(headers, "Content-Type");
  if (!content_type) return false;
  std::string media_type;
  for (const char character : content_type->substr(0, content_type->find(';'))) {
    if (character != ' ' && character != '\t') {
      media_type += static_cast<char>(std::tolower(static_cast<unsigned char>(character)));
    }
  }
  return media_type == "application/json" || (media_type.starts_with("application/") && media_type.ends_with("+json"));
}

// What a stream of `response` gives: its text in one piece, each tool call
// in one piece (its id, name and whole argument text), then the response
// itself, as invoke gives it.
class WholeReplyStream final : public core::ChatEventStream {
 public:
  explicit WholeReplyStream(core::ChatResponse response) {
    std::string text = response.message.text();
    if (!text.empty()) pending_.emplace_back(core::ChatStreamEvent::Delta{std::move(text)});
    std::uint32_t index = 0;
    for (const core::ToolCall& call : response.message.tool_calls) {
      const core::Json& arguments = *call.arguments;
      std::optional<std::string> arguments_text;
      if (arguments.is_string()) {
        arguments_text = arguments.get<std::string>();
      } else if (!arguments.is_null()) {
        arguments_text = core::to_json_text(arguments);
      }
      pending_.emplace_back(core::ChatStreamEvent::ToolCallDelta{index++, call.id, call.name, std::move(arguments_text)});
    }
    pending_.emplace_back(core::ChatStreamEvent::Done{std::move(response)});
  }

 private:
  std::optional<core::ChatStreamEvent> do_next() override {
    if (pending_.empty()) return std::nullopt;
    core::ChatStreamEvent event = std::move(pending_.front());
    pending_.pop_front();
    return event;
  }

  std::deque<core::ChatStreamEvent> pending_;
};

}  // namespace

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
  return transport_.redacting([&]() -> std::unique_ptr<core::ChatEventStream> {
    std::string body = prepare(messages, options, true);
    std::vector<http::Header> headers = wire_->request_headers(body, true);
    http::ReplyStream reply = transport_.open_json_text(wire_->endpoint(true), std::move(headers), std::move(body),
                                                        wire_->status_wording(true));
    // A server without streaming, or a proxy that buffers, answers with the
    // whole reply: read as invoke reads it, not as an empty stream.
    if (has_json_body(reply.headers())) {
      return std::make_unique<WholeReplyStream>(ProviderTransport::read_json_with(
          std::move(reply).read_whole(), [&](std::string_view text) { return wire_->read_reply_text(text); }));
    }
    return wire_->stream_over(std::move(reply), transport_);
  });
}

}  // namespace tarnwick::providers::common
