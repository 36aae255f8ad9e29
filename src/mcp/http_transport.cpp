// A server behind one Streamable HTTP endpoint: every message is one POST,
// and its answer comes back in the response, as one JSON text or as an
// event stream that is read as it arrives.
#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "session.hpp"
#include "tarnwick/core/json.hpp"
#include "tarnwick/http/egress.hpp"
#include "tarnwick/http/client.hpp"
#include "tarnwick/service/client.hpp"
#include "tarnwick/http/event_stream.hpp"
#include "tarnwick/http/sse.hpp"
#include "tarnwick/http/status.hpp"
#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/text/text_rules.hpp"
#include "tarnwick/text/utf8.hpp"
#include "tarnwick/trace/trace.hpp"

namespace tarnwick::mcp {

namespace {

constexpr std::string_view kSessionHeader = "Mcp-Session-Id";

bool is_visible_ascii(std::string_view value) {
  for (const char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

[[noreturn]] void raise_transport(service::FailureKind, const std::string& text) { throw McpError::transport(text); }

// The start of a failed reply's body as its error text shows it: its first
// 200 characters, read no further than they need, the caller's header
// values redacted.
std::string quoted_error_body(http::ReplyStream& reply, const service::Credentials& credentials) {
  constexpr std::size_t kCharacters = 200;
  bool is_broken = false;  // what arrived is all there is to quote
  const std::string bytes = service::Client::read_start(reply, kCharacters * 4, is_broken);
  const std::string text = text::to_utf8_lossy(bytes);
  std::size_t end = 0;
  for (std::size_t count = 0; end < text.size() && count < kCharacters; ++count) {
    end += text::decode_utf8_at(text, end).length;
  }
  if (end < text.size()) return credentials.redact_cut(text.substr(0, end));
  return credentials.redact(text);
}

bool is_reply_to(const Json& message, std::optional<std::uint64_t> id) {
  if (!id || !message.is_object() || message.contains("method")) return false;
  const auto found = message.find("id");
  return found != message.end() && found->is_number_unsigned() && found->get<std::uint64_t>() == *id;
}

class HttpTransport final : public Transport {
 public:
  HttpTransport(const HttpOptions& options, std::shared_ptr<PendingRequests> pending)
      : client_(client_options(options)), url_(options.url), pending_(std::move(pending)) {
    for (const auto& [name, value] : options.headers) {
      caller_headers_.push_back(http::Header{name, value, /*is_credential=*/true});
    }
  }

  void send(const std::string& message, std::optional<std::uint64_t> awaited_id, runtime::Deadline deadline,
            std::chrono::nanoseconds timeout) override {
    // The deadline bounds the whole exchange: connecting, the head and a
    // body that might never end.
    const runtime::CancelScope scope(deadline);
    try {
      post(message, awaited_id);
    } catch (const runtime::Cancelled&) {
      if (deadline.has_passed()) throw McpError::timeout(timeout);
      throw;
    }
  }

 private:
  // The caller's header values are its credentials: kept out of every text.
  // The URL the application configured is trusted; where a server redirects
  // is not: every other hop passes the egress guard of the HTTP tools, so a
  // remote server cannot aim the host at its internal services.
  static service::ClientOptions client_options(const HttpOptions& options) {
    service::Credentials credentials;
    for (const auto& header : options.headers) credentials.add(header.second);
    return service::ClientOptions{.base_url = options.url,
                                  .timeout = std::chrono::milliseconds(0),  // each send brings its own deadline
                                  .max_body_bytes = McpClient::kMaxMessageBytes,
                                  .user_agent = "tarnwick-mcp",
                                  .egress_guard = std::make_shared<const http::EgressGuard>(http::EgressPolicy{},
                                                                                            options.url),
                                  .credentials = std::move(credentials),
                                  .wording = {.raise = raise_transport, .build_lead = "http client build: "}};
  }

  std::vector<http::Header> headers() {
    std::vector<http::Header> headers = {{"content-type", "application/json"},
                                         {"accept", "application/json, text/event-stream"}};
    {
      const std::lock_guard lock(session_mutex_);
      if (session_id_) headers.push_back(http::Header{std::string(kSessionHeader), *session_id_, true});
    }
    headers.insert(headers.end(), caller_headers_.begin(), caller_headers_.end());
    return headers;
  }

  static void reply_inline(void* context, std::string reply) {
    auto* transport = static_cast<HttpTransport*>(context);
    try {
      transport->post(reply, std::nullopt);
    } catch (const runtime::Cancelled&) {
      throw;
    } catch (const std::exception& error) {
      TARNWICK_WARN(kTraceTarget, "mcp: reply to server request failed", {"error", std::string(error.what())});
    }
  }

  // Handles one message of the response; true once it was the awaited reply.
  bool take(const Json& message, std::optional<std::uint64_t> awaited_id) {
    handle_incoming(*pending_, message, &reply_inline, this);
    return is_reply_to(message, awaited_id);
  }

  void post(const std::string& message, std::optional<std::uint64_t> awaited_id) {
    http::Request request;
    request.url = url_;
    request.headers = headers();
    request.body = message;
    std::optional<http::ReplyStream> reply;
    reply.emplace(client_.open_any(std::move(request), service::Call{.send_lead = "http: "}));
    if (const auto session = http::find_header(reply->headers(), kSessionHeader); session && is_visible_ascii(*session)) {
      const std::lock_guard lock(session_mutex_);
      session_id_ = std::string(*session);
    }
    const int status = reply->status();
    if (status < 200 || status > 299) {
      client_.fail(service::FailureKind::kStatus, fmt::format("http {}: {}", http::status_text(status),
                                                               quoted_error_body(*reply, client_.credentials())));
    }
    const auto content_type = http::find_header(reply->headers(), "content-type");
    if (content_type && content_type->starts_with("text/event-stream")) return read_events(std::move(*reply), awaited_id);
    std::string body = client_.read_all(*reply, service::Call{.decode_lead = "http body: "});
    if (body.empty()) return;
    if (complete_reply_taking_text(*pending_, body)) return;
    Json value = parse_peer_json(body, "bad json response: ");
    if (value.is_array()) {
      for (const Json& item : value) take(item, awaited_id);
    } else {
      take(value, awaited_id);
    }
  }

  // Every event is handled as it arrives, in order: progress, the server's
  // own requests and finally the reply, which need not be the first event.
  void read_events(http::ReplyStream reply, std::optional<std::uint64_t> awaited_id) {
    // A server that closes the body right after its reply may leave out the
    // blank line that ends the last event: the reply counts all the same.
    http::EventStream events(std::move(reply), http::SseParserOptions{.max_event_bytes = McpClient::kMaxMessageBytes,
                                                                      .delivers_unterminated_event = true});
    for (;;) {
      std::optional<http::SseEvent> event;
      try {
        event = events.next();
      } catch (const http::SseError& error) {
        switch (error.kind()) {
          case http::SseError::Kind::kTransport:
            throw McpError::transport(fmt::format("http body: {}", error.what()));
          case http::SseError::Kind::kUtf8:
            throw McpError::protocol(fmt::format("sse utf8: {}", error.what()));
          case http::SseError::Kind::kParse:
            throw McpError::protocol(fmt::format("sse: {}", error.what()));
        }
      }
      if (!event) return;
      const std::string_view payload = text::trim(event->data);
      if (payload.empty() || payload == "[DONE]") continue;
      if (const std::optional<std::uint64_t> id = complete_reply_in_place(*pending_, payload)) {
        if (awaited_id && *id == *awaited_id) return;  // the rest of the stream is not ours to wait for
        continue;
      }
      Json value;
      try {
        value = core::parse_json(payload);
      } catch (const core::JsonError& error) {
        throw McpError::protocol(fmt::format("sse json parse: {}\n--- payload ---\n{}", error.what(),
                                             payload.substr(0, 1024)));
      }
      if (take(value, awaited_id)) return;  // the rest of the stream is not ours to wait for
    }
  }

  service::Client client_;
  std::string url_;
  std::vector<http::Header> caller_headers_;
  std::shared_ptr<PendingRequests> pending_;
  std::mutex session_mutex_;  // short: held only to copy or replace the id
  std::optional<std::string> session_id_;
};

}  // namespace

std::shared_ptr<McpClient> McpClient::connect_http(const HttpOptions& options) {
  auto pending = std::make_shared<PendingRequests>();
  std::unique_ptr<Transport> transport = std::make_unique<HttpTransport>(options, pending);
  auto client = std::make_shared<McpClient>(std::move(transport), std::move(pending));
  client->initialize();
  return client;
}

}  // namespace tarnwick::mcp
