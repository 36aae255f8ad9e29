// The chat-model contract and the values it exchanges.
//
// Every chat model of the system (the HTTP providers, the Bedrock clients
// and every decorator that wraps another chat model) implements ChatModel,
// and callers hold a model only through std::shared_ptr<ChatModel>: any model
// can stand where any other stands, and decorators stack in any order.
//
// Thread safety: one model object serves many wrappers, agents and threads at
// once, so every operation may be called concurrently; a model keeps whatever
// mutable state it has (counters, caches, token buckets) behind its own
// synchronisation.
//
// Blocking and cancellation: operations block the calling thread until they
// finish; callers run them concurrently with the runtime kit. They take no
// cancel token: implementations wait in the kit, whose waits observe the
// calling thread's current token (runtime::CancelScope), or stop work of
// their own through a runtime::CancelCallback on that token. The public
// operations are the contract's own, non-virtual: each refuses to start under
// a cancelled token and turns the kit's runtime::Cancelled into the core
// error (Error::from_cancelled: "cancelled", or "request timed out" once a
// deadline scope has expired), so callers and decorators only ever see
// core::Error. Implementations override the private do_ operations.
//
//   std::shared_ptr<ChatModel> model = ...;
//   ChatResponse reply = model->invoke({Message::from_text(Role::kUser, "Hi")}, {});
//   auto stream = model->stream(std::move(messages), options);
//   while (auto event = stream->next()) { ... }
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarnwick/core/error.hpp"
#include "tarnwick/core/message.hpp"

namespace tarnwick::core {

// How a tool presents itself to a model; also what Tool::schema returns.
struct ToolSchema {
  std::string name;         // the name the model uses to call the tool
  std::string description;  // what the tool does, for the model
  BoxedJson parameters;     // a JSON Schema of the argument object

  friend bool operator==(const ToolSchema&, const ToolSchema&) = default;
};

// Per-call generation settings; the default has every option absent and no
// tools. How each field reaches a service is the provider's choice; decorators
// pass the options on unchanged unless they say otherwise. Fields are in their
// fixed order: every serialised form lists them so.
struct ChatOptions {
  std::optional<float> temperature;            // sampling temperature
  std::optional<float> top_p;                  // nucleus-sampling mass
  std::optional<std::uint32_t> max_tokens;     // upper bound of generated tokens
  std::optional<std::vector<std::string>> stop;  // stop sequences
  std::optional<std::uint64_t> seed;           // sampling seed
  std::vector<ToolSchema> tools;               // tools the model may call; empty: none
  std::optional<BoxedJson> response_format;    // requested output format (structured output sets it)
  std::optional<BoxedJson> tool_choice;        // which tool to call, in the service's own form

  friend bool operator==(const ChatOptions&, const ChatOptions&) = default;
};

// Why generation ended. Enumerators are stored in cached responses: append,
// never renumber.
enum class FinishReason : std::uint8_t { kStop, kLength, kToolCalls, kContentFilter, kOther };

// The name shown wherever a finish reason is text: "Stop", "Length",
// "ToolCalls", "ContentFilter", "Other".
std::string_view finish_reason_name(FinishReason reason) noexcept;

// Token accounting of one call; a count the service does not report stays 0.
struct Usage {
  std::uint32_t prompt = 0;
  std::uint32_t completion = 0;
  std::uint32_t total = 0;
  std::uint32_t cache_creation = 0;  // tokens written to the service's prompt cache
  std::uint32_t cache_read = 0;      // tokens served from it

  friend bool operator==(const Usage&, const Usage&) = default;
};

// The result of one call. Its reply text is message.text().
struct ChatResponse {
  Message message;  // the reply, normally an assistant message with text and tool calls
  FinishReason finish_reason = FinishReason::kStop;
  Usage usage;
  std::string model;  // name of the model that answered

  friend bool operator==(const ChatResponse&, const ChatResponse&) = default;
};

// One item of a streamed call: a piece of text, a piece of a tool call, or
// the assembled final response.
struct ChatStreamEvent {
  // The next piece of reply text.
  struct Delta {
    std::string text;
    friend bool operator==(const Delta&, const Delta&) = default;
  };
  // A piece of the tool call at position `index` of the reply. A piece may
  // carry neither id nor name: its index names the call it continues.
  struct ToolCallDelta {
    std::uint32_t index = 0;
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::optional<std::string> arguments_delta;  // the next fragment of the JSON argument text
    friend bool operator==(const ToolCallDelta&, const ToolCallDelta&) = default;
  };
  // The assembled final response, with usage and finish reason.
  struct Done {
    ChatResponse response;
    friend bool operator==(const Done&, const Done&) = default;
  };

  ChatStreamEvent(Delta delta) : value(std::move(delta)) {}
  ChatStreamEvent(ToolCallDelta delta) : value(std::move(delta)) {}
  ChatStreamEvent(Done done) : value(std::move(done)) {}

  // The alternative held, in this fixed order.
  std::variant<Delta, ToolCallDelta, Done> value;

  template <typename Variant>
  const Variant* get_if() const noexcept {
    return std::get_if<Variant>(&value);
  }
  friend bool operator==(const ChatStreamEvent&, const ChatStreamEvent&) = default;
};

// An item as it travels through channels and replays: an event, or an error
// delivered in the middle of a stream.
using ChatStreamItem = std::variant<ChatStreamEvent, Error>;

// A chat stream: a pull sequence of events read incrementally, never
// buffered whole. One consumer at a time; the stream may be handed to
// another thread between calls.
//
// Cancellation: next() observes the calling thread's current cancel token
// and then throws Error::cancelled() (Error::timeout() for an expired
// deadline scope). Destroying the stream closes the underlying work (the HTTP
// response, a producer task) and returns only once nothing of it touches the
// stream any more; it may happen at any point, before the end included.
class ChatEventStream {
 public:
  ChatEventStream() = default;
  virtual ~ChatEventStream() = default;
  ChatEventStream(const ChatEventStream&) = delete;
  ChatEventStream& operator=(const ChatEventStream&) = delete;

  // Blocks until the next item. Returns the next event, or nullopt once the
  // stream has ended (and on every later call). Throws Error for an error
  // item; the stream stays usable and the next call returns what follows it.
  std::optional<ChatStreamEvent> next();

  // next() with an error item returned as a value, for consumers that pass
  // errors on (stream producers, multiplexers).
  std::optional<ChatStreamItem> next_item();

 private:
  // The implementation of next(); may throw runtime::Cancelled from its waits.
  virtual std::optional<ChatStreamEvent> do_next() = 0;
};

// The identity of a decorator that changes what is asked or of whom: the
// JSON array of its label and its inner identities, unambiguous whatever
// they hold.
std::string wrapped_identity(std::string_view label, std::span<const std::string> inner_identities);

class ChatModel {
 public:
  ChatModel() = default;
  virtual ~ChatModel() = default;
  ChatModel(const ChatModel&) = delete;
  ChatModel& operator=(const ChatModel&) = delete;

  // The model's name, valid while the model lives: providers return their
  // configured model name, decorators a fixed label ("race", "fallback") or
  // their inner model's name.
  virtual std::string_view name() const = 0;
  // Everything besides the conversation and the call's options that decides
  // the answer: the service, its endpoint, the model and every constructor
  // setting that reaches the request, never a credential. Models that answer
  // one request alike share it; cache keys hash it. Decorators that change
  // what is asked, or of whom, wrap their inner models' identities. The
  // default, the name alone, suits models with no endpoint of their own.
  virtual std::string cache_identity() const { return std::string(name()); }

  // Answers one conversation. Throws Error on failure.
  ChatResponse invoke(std::vector<Message> messages, const ChatOptions& options);

  // Opens a stream of the reply. Throws Error when the stream cannot be
  // opened; failures after that arrive as items of the stream. The stream
  // may use the model: the caller keeps the model alive while it lives.
  std::unique_ptr<ChatEventStream> stream(std::vector<Message> messages, const ChatOptions& options);

  // Invokes this model once per conversation, strictly one after another,
  // with the same options, and returns the responses in input order. The
  // first failure is thrown unchanged: the conversations after it are never
  // sent and the responses collected so far are dropped. Every behaviour of
  // this model's invoke applies to each conversation; batch adds nothing of
  // its own. Every model keeps it, so a decorator's checks can never be
  // skipped by forwarding a batch. (Concurrent batching is a facility of the
  // agents.)
  std::vector<ChatResponse> batch(std::vector<std::vector<Message>> conversations, const ChatOptions& options);

 private:
  // The implementations of invoke and stream; they may throw
  // runtime::Cancelled from their waits.
  virtual ChatResponse do_invoke(std::vector<Message> messages, const ChatOptions& options) = 0;
  virtual std::unique_ptr<ChatEventStream> do_stream(std::vector<Message> messages, const ChatOptions& options) = 0;
};

}  // namespace tarnwick::core
