// JsonChatModel: the one frame of every chat provider that POSTs a JSON body
// and reads a JSON reply; a provider hands it a ChatWire, what is its own.
// invoke and stream run the same steps, in order:
//   1. the body is built (the wire's body builder);
//   2. the wire's debug trace event is emitted (trace_call);
//   3. the request hook, when there is one, sees the model and the body;
//   4. the wire's headers are made for the body text (a signing provider
//      signs here) and the body is POSTed to the wire's endpoint;
//   5. invoke reads the whole reply with the wire's reply reader ("decode:
//      {}" when it is not JSON); stream hands the successful reply to the
//      wire's stream decoder before any of its body is read, unless its
//      head says the body is JSON: a server without streaming (or a proxy
//      that buffers) answered with the whole reply, which is then read as
//      invoke reads it, and streamed as its text, its tool calls and the
//      response (an empty stream would drop the answer unseen).
// Failures are those of the provider transport, its secrets kept out of
// every error text (the stream's error items included, for streams decoded
// through decoded_stream).
//
// A wire whose body is written straight from the typed values (a hot path)
// says so with writes_body_text: the tree is then built only for a hook, and
// the text comes from write_body.
//
// Immutable after construction; any number of threads may invoke and stream
// one object at once.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/core/model.hpp"
#include "tarnwick/providers/common/decoded_chat_stream.hpp"
#include "tarnwick/providers/common/provider_transport.hpp"

namespace tarnwick::providers::common {

// What a provider tells the frame. A wire refers to the model that owns it
// (its configuration), and is used by every call of that model at once.
class ChatWire {
 public:
  virtual ~ChatWire() = default;

  // The request hook of the configuration, null for none. The frame keeps
  // no copy of its own: the hook's owners are its configuration's.
  virtual const std::shared_ptr<const OnRequestHook>& on_request() const = 0;
  // The request body for `messages` and `options` as a general value
  // (`stream` tells a streamed request). Cannot fail.
  virtual core::Json build_body(std::span<const core::Message> messages, const core::ChatOptions& options,
                                bool stream) const = 0;
  // The request URL.
  virtual std::string endpoint(bool stream) const = 0;
  // The headers of one request whose body is `body` (content type aside).
  virtual std::vector<http::Header> request_headers(std::string_view body, bool stream) const = 0;
  // The wording of a failed status.
  virtual StatusWording status_wording(bool /*stream*/) const { return {}; }
  // Emits the provider's debug trace event of a call, if it has one.
  virtual void trace_call(bool /*stream*/) const {}
  // The response of a whole reply's JSON text. Throws core::JsonError for
  // text that is not JSON, core::Error for a reply that does not read.
  virtual core::ChatResponse read_reply_text(std::string_view body) const;
  // The response of a whole reply already read as JSON (read_reply_text's
  // default reads the tree and hands it here).
  virtual core::ChatResponse parse_reply_json(const core::Json& reply) const = 0;
  // The stream of a successful streamed reply whose body is still unread.
  virtual std::unique_ptr<core::ChatEventStream> stream_over(http::ReplyStream reply,
                                                             const ProviderTransport& transport) const = 0;

  // The direct path: true when write_body writes the body's text (the bytes
  // of core::to_json_text(build_body(...))).
  virtual bool writes_body_text() const { return false; }
  virtual std::string write_body(std::span<const core::Message> /*messages*/, const core::ChatOptions& /*options*/,
                                 bool /*stream*/) const {
    return {};
  }
};

// A DecodedChatStream over `reply` whose error items have the transport's
// secrets removed.
std::unique_ptr<core::ChatEventStream> decoded_stream(http::ReplyStream reply, std::unique_ptr<ChatEventDecoder> decoder,
                                                      const ProviderTransport& transport);

class JsonChatModel : public core::ChatModel {
 public:
  // The endpoint and the body the wire builds for an empty conversation with
  // no options: the service, the model and every constructor setting that
  // reaches the request, the client's own credentials removed. Built once.
  std::string cache_identity() const override;

 protected:
  // `base_url` and `secrets`: the service's URL and the client's own
  // credentials (see ProviderTransport).
  JsonChatModel(std::chrono::milliseconds timeout, std::string base_url, std::vector<std::string> secrets,
                std::unique_ptr<const ChatWire> wire);

  const ProviderTransport& transport() const { return transport_; }

 private:
  core::ChatResponse do_invoke(std::vector<core::Message> messages, const core::ChatOptions& options) final;
  std::unique_ptr<core::ChatEventStream> do_stream(std::vector<core::Message> messages,
                                                   const core::ChatOptions& options) final;

  // Steps 1 to 3: the body's text, after the trace event and the hook.
  std::string prepare(std::span<const core::Message> messages, const core::ChatOptions& options, bool stream) const;

  ProviderTransport transport_;
  std::unique_ptr<const ChatWire> wire_;
  mutable std::once_flag identity_once_;
  mutable std::string identity_;
};

}  // namespace tarnwick::providers::common
