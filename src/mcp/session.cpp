// The session: request numbering, the table of waiting requests, reply
// routing and the handshake.
#include "session.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "tarnwick/core/json.hpp"
#include "tarnwick/core/json_reader.hpp"
#include "tarnwick/core/version.hpp"
#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/text/utf8.hpp"
#include "tarnwick/trace/trace.hpp"

namespace tarnwick::mcp {

namespace {

constexpr std::int64_t kMethodNotFound = -32601;

std::string kind_prefixed(const char* prefix, const std::string& detail) { return std::string(prefix) + detail; }

// The "code" of a JSON-RPC error object: an integer that fits in 64 signed
// bits, else -1.
std::int64_t error_code(const Json& error) {
  if (!error.is_object()) return -1;
  const auto code = error.find("code");
  if (code == error.end()) return -1;
  if (code->is_number_integer() && !code->is_number_unsigned()) return code->get<std::int64_t>();
  if (code->is_number_unsigned() && code->get<std::uint64_t>() <= std::uint64_t{std::numeric_limits<std::int64_t>::max()}) {
    return static_cast<std::int64_t>(code->get<std::uint64_t>());
  }
  return -1;
}

std::string error_message(const Json& error) {
  if (!error.is_object()) return {};
  const auto message = error.find("message");
  return message != error.end() && message->is_string() ? message->get<std::string>() : std::string();
}

void log_ignored(const Json& message) {
  TARNWICK_DEBUG(kTraceTarget, "mcp: notification ignored",
                 {"method", message.is_object() && message.contains("method") ? core::to_json_text(message["method"])
                                                                             : std::string("<none>")});
}

// Removes a request's entry however the request ends (a reply, a failure,
// a timeout, an abandoned call): no entry outlives its request.
class Registration {
 public:
  Registration(PendingRequests& pending, std::uint64_t id) : pending_(pending), id_(id) {}
  ~Registration() {
    const std::lock_guard lock(pending_.mutex);
    pending_.slots.erase(id_);
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  PendingRequests& pending_;
  std::uint64_t id_;
};

}  // namespace

McpError::McpError(Kind kind, std::string text)
    : core::Error(core::ErrorKind::kOther, "other: " + text), mcp_kind_(kind), mcp_text_(std::move(text)) {}

McpError McpError::transport(const std::string& detail) { return McpError(Kind::kTransport, kind_prefixed("transport: ", detail)); }
McpError McpError::protocol(const std::string& detail) { return McpError(Kind::kProtocol, kind_prefixed("protocol: ", detail)); }
McpError McpError::server(std::int64_t code, const std::string& message) {
  return McpError(Kind::kServer, fmt::format("server error {}: {}", code, message));
}
McpError McpError::timeout(std::chrono::nanoseconds span) {
  return McpError(Kind::kTimeout, "timeout after " + format_span(span));
}

std::string format_span(std::chrono::nanoseconds span) {
  const auto count = static_cast<std::uint64_t>(std::max<std::int64_t>(span.count(), 0));
  // The largest unit the span reaches, then its fraction without trailing zeros.
  struct Unit { std::uint64_t nanos; const char* name; };
  constexpr Unit kUnits[] = {{1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "µs"}, {1, "ns"}};
  for (const Unit& unit : kUnits) {
    if (count < unit.nanos && unit.nanos != 1) continue;
    std::string text = std::to_string(count / unit.nanos);
    std::uint64_t rest = count % unit.nanos;
    if (rest != 0) {
      std::string digits = std::to_string(rest);
      digits.insert(0, std::to_string(unit.nanos).size() - 1 - digits.size(), '0');
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      text += "." + digits;
    }
    return text + unit.name;
  }
  return "0ns";
}

void PendingRequests::fail_all(const McpError& error) {
  const std::lock_guard lock(mutex);
  for (auto& [id, slot] : slots) slot.set_exception(std::make_exception_ptr(error));
  slots.clear();
}

std::string reply_to_server_request(const Json& id, const std::string& method) {
  Json reply = {{"id", id}, {"jsonrpc", "2.0"}};
  if (method == "ping") {
    reply["result"] = Json::object();
  } else {
    reply["error"] = {{"code", kMethodNotFound}, {"message", "Method not found"}};
  }
  return core::to_json_text(reply);
}

void handle_incoming(PendingRequests& pending, const Json& message, ReplySender reply, void* context) {
  if (!message.is_object()) return log_ignored(message);
  const auto method = message.find("method");
  const auto id = message.find("id");
  if (method != message.end()) {
    // A request of the server: answered, whatever its id looks like, and
    // never mistaken for a reply to one of ours.
    if (id != message.end() && (id->is_string() || id->is_number_integer())) {
      reply(context, reply_to_server_request(*id, method->is_string() ? method->get<std::string>() : std::string()));
      return;
    }
    return log_ignored(message);
  }
  if (id == message.end() || !id->is_number_unsigned()) return log_ignored(message);
  const std::lock_guard lock(pending.mutex);
  const auto slot = pending.slots.find(id->get<std::uint64_t>());
  if (slot == pending.slots.end()) return;  // late, repeated or never asked for
  const auto error = message.find("error");
  if (error != message.end()) {
    slot->second.set_exception(std::make_exception_ptr(McpError::server(error_code(*error), error_message(*error))));
  } else {
    const auto result = message.find("result");
    slot->second.set_value(result != message.end() ? core::to_json_text(*result) : std::string("null"));
  }
  pending.slots.erase(slot);
}

namespace {

// A plain reply: its id and its result's text, a slice of the message.
struct PlainReply {
  std::uint64_t id;
  std::string_view result;
};

std::optional<PlainReply> read_plain_reply(std::string_view text) {
  std::optional<std::uint64_t> id;
  std::optional<std::string_view> result;
  try {
    core::JsonReader reader(text);
    reader.begin_object();
    while (const std::optional<std::string_view> key = reader.next_key()) {
      if (*key == "method" || *key == "error") return std::nullopt;
      if (*key == "id") {
        if (id) return std::nullopt;
        id = reader.read_number_if_unsigned();
        if (!id) return std::nullopt;
      } else if (*key == "result") {
        if (result) return std::nullopt;
        const std::size_t start = reader.offset();
        reader.check_value();
        result = text.substr(start, reader.offset() - start);
      } else {
        reader.check_value();
      }
    }
    reader.end_object();
    reader.finish();
  } catch (const core::JsonError&) {
    return std::nullopt;
  }
  if (!id || !result) return std::nullopt;
  // The slice starts where the reader stood: at the colon before the value.
  std::string_view value = *result;
  while (!value.empty() && (value.front() == ':' || text::is_white_space(static_cast<unsigned char>(value.front())))) {
    value.remove_prefix(1);
  }
  return PlainReply{*id, value};
}

// Completes the request `id` waits for with the text `take_result` gives;
// it runs only when a request still waits, so nothing is copied for a late
// reply.
template <typename TakeResult>
void complete(PendingRequests& pending, std::uint64_t id, TakeResult take_result) {
  const std::lock_guard lock(pending.mutex);
  const auto slot = pending.slots.find(id);
  if (slot == pending.slots.end()) return;  // late, repeated or never asked for
  slot->second.set_value(take_result());
  pending.slots.erase(slot);
}

}  // namespace

std::optional<std::uint64_t> complete_reply_in_place(PendingRequests& pending, std::string_view text) {
  const std::optional<PlainReply> reply = read_plain_reply(text);
  if (!reply) return std::nullopt;
  complete(pending, reply->id, [&] { return std::string(reply->result); });
  return reply->id;
}

std::optional<std::uint64_t> complete_reply_taking_text(PendingRequests& pending, std::string& text) {
  const std::optional<PlainReply> reply = read_plain_reply(text);
  if (!reply) return std::nullopt;
  complete(pending, reply->id, [&] {
    // The message's own buffer becomes the result: cut down to the slice,
    // it costs no second copy of a reply that may be tens of megabytes.
    const auto start = static_cast<std::size_t>(reply->result.data() - text.data());
    text.resize(start + reply->result.size());
    text.erase(0, start);
    return std::move(text);
  });
  return reply->id;
}

Json parse_peer_json(std::string_view text, const char* prefix) {
  try {
    return core::parse_json(text);
  } catch (const core::JsonError& error) {
    throw McpError::protocol(prefix + std::string(error.what()));
  }
}

McpClient::McpClient(std::unique_ptr<Transport> transport, std::shared_ptr<PendingRequests> pending)
    : transport_(std::move(transport)), pending_(std::move(pending)) {}

McpClient::~McpClient() = default;

Json McpClient::request(const std::string& method, Json params) {
  return parse_peer_json(request_text(method, std::move(params)), "bad result: ");
}

std::string McpClient::request_text(const std::string& method, Json params) {
  runtime::Promise<std::string> promise;
  runtime::Future<std::string> reply = promise.future();
  std::uint64_t id = 0;
  {
    const std::lock_guard lock(pending_->mutex);
    id = pending_->next_id++;
    pending_->slots.emplace(id, std::move(promise));
  }
  const Registration registration(*pending_, id);
  // The deadline runs from here: a pipe that does not take the message or
  // a stream that never ends counts against the same time as the reply.
  const runtime::Deadline deadline = runtime::Deadline::after(timeout_);
  const Json envelope = {{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
  transport_->send(core::to_json_text(envelope), id, deadline, timeout_);
  if (!reply.is_ready() && !reply.wait(deadline)) throw McpError::timeout(timeout_);
  try {
    return reply.get();
  } catch (const runtime::BrokenPromise&) {
    throw McpError::transport("response channel dropped");
  }
}

void McpClient::notify(const std::string& method, Json params) {
  const Json envelope = {{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
  transport_->send(core::to_json_text(envelope), std::nullopt, runtime::Deadline::after(timeout_), timeout_);
}

void McpClient::initialize() {
  request("initialize", {{"capabilities", Json::object()},
                         {"clientInfo", {{"name", "tarnwick-mcp"}, {"version", std::string(core::kVersion)}}},
                         {"protocolVersion", "2024-11-05"}});
  notify("notifications/initialized", Json::object());
}

}  // namespace tarnwick::mcp
