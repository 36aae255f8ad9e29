// The frame every chat class of `tarnwick.providers` shares: the blocking
// invoke, the stream opener, and the "with_" methods that wrap the object's
// model in place.
//
// A provider class (OpenAIChat, ...) is a ChatFamily: its model name (for
// the repr) and the shared handle of the model its calls use. invoke and
// stream take the object shared for the whole call, the wait with the
// interpreter lock released included; the "with_" methods take it
// exclusively, put a decorator around the current model and return None,
// so layers nest in call order (the last call outermost) and a "with_" call
// meets a running invoke with "Already borrowed". A stream keeps the model
// it was opened with.
//
// REQUIRES: the interpreter lock for everything here, as for every bound class.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "binding/instance.hpp"
#include "binding/object.hpp"
#include "chat_stream.hpp"
#include "hidden_references.hpp"
#include "providers/request_hook.hpp"
#include "tarnwick/core/model.hpp"

namespace tarnwick::runtime {
template <class T>
class JoinHandle;
}

namespace tarnwick::cache {
class Cache;
}

namespace tarnwick::py {
class CostTracker;
}  // namespace tarnwick::py

namespace tarnwick::py::cache {
struct SemanticCache;
}  // namespace tarnwick::py::cache

namespace tarnwick::py::providers {

inline constexpr const char kModule[] = "tarnwick.providers";

// The options of one call: the temperature narrowed to 32 bits (beyond its
// range: infinite), the token limit, nothing else.
core::ChatOptions chat_options(std::optional<double> temperature, std::optional<std::uint32_t> max_tokens);

// The store a `with_cache` argument names: the one a MemoryCache or a
// SqliteCache object holds (shared, not copied, so the object and the wrapped
// model see one store). Any other object raises ValueError "expected
// MemoryCache or SqliteCache".
std::shared_ptr<tarnwick::cache::Cache> extract_cache_for_model(PyObject* cache);

// Converts the messages, then the response format (a JSON object), releases
// the lock and runs model->invoke to its end; returns the reply dict. A core
// error becomes RuntimeError with its display text.
Object invoke_chat(const std::shared_ptr<core::ChatModel>& model, const List& messages,
                   std::optional<double> temperature, std::optional<std::uint32_t> max_tokens,
                   const std::optional<Dict>& response_format = std::nullopt);

// The native work of one invoke over `model`, its arguments converted (with
// the lock): what the blocking call and its awaitable twin both run.
struct ChatCall {
  std::shared_ptr<core::ChatModel> model;
  std::vector<core::Message> messages;
  core::ChatOptions options;
  core::ChatResponse operator()() { return model->invoke(std::move(messages), options); }
};
ChatCall chat_call(const std::shared_ptr<core::ChatModel>& model, const List& messages,
                   std::optional<double> temperature, std::optional<std::uint32_t> max_tokens,
                   const std::optional<Dict>& response_format = std::nullopt);

// The awaitable twin of invoke_chat: converts the arguments now and returns
// a coroutine that runs the call on the runtime and gives the reply dict; a
// core error raises `error_class` with its display text.
Object ainvoke_chat(ChatCall call, PyObject* error_class = PyExc_RuntimeError);

// Converts the messages and starts the producer of a ChatStream over `model`;
// never waits. Failures of the model arrive as the stream's items.
ChatStream stream_chat(const std::shared_ptr<core::ChatModel>& model, const List& messages,
                       std::optional<double> temperature, std::optional<std::uint32_t> max_tokens,
                       ProducerFor producer_for = {});

class ChatFamily {
 public:
  // `hook` is the request hook the provider `inner` was built with, if any;
  // the object keeps only what the collector needs of it.
  ChatFamily(std::string model_name, std::shared_ptr<core::ChatModel> inner, const RequestHook& hook = {})
      : model_name_(std::move(model_name)), inner_(std::move(inner)), references_(hook.references().behind(inner_)) {}

  // invoke with and without `response_format`, as each class takes it.
  Object invoke(List messages, std::optional<double> temperature, std::optional<std::uint32_t> max_tokens,
                std::optional<Dict> response_format) const;
  Object invoke_plain(List messages, std::optional<double> temperature, std::optional<std::uint32_t> max_tokens) const;
  ChatStream stream(List messages, std::optional<double> temperature, std::optional<std::uint32_t> max_tokens) const;
  // The awaitable twins: ainvoke's coroutine gives what invoke returns; the
  // stream astream returns is also an async iterator of the same chunks.
  Object ainvoke(List messages, std::optional<double> temperature, std::optional<std::uint32_t> max_tokens,
                 std::optional<Dict> response_format) const;
  Object ainvoke_plain(List messages, std::optional<double> temperature,
                       std::optional<std::uint32_t> max_tokens) const;
  ChatStream astream(List messages, std::optional<double> temperature, std::optional<std::uint32_t> max_tokens) const;

  // The "with_" methods (taken exclusively): wrap the current model.
  void with_retry(std::uint64_t max_times, std::uint64_t min_delay_ms, std::uint64_t max_delay_ms, double factor,
                  bool jitter);
  void with_rate_limit(std::uint32_t requests_per_minute, std::optional<std::uint32_t> burst);
  // Reports every call to a new callback bus whose one subscriber is the
  // tracker. Each call makes a bus of its own: twice wraps (and counts) twice.
  void instrument(const CostTracker& tracker);
  // Put an exact response cache (a MemoryCache or SqliteCache object's store,
  // shared, not copied) or a semantic cache in front of the current model.
  void with_cache(Object cache);
  void with_semantic_cache(const Shared<cache::SemanticCache>& cache);

  const std::string& model_name() const noexcept { return model_name_; }
  // The model calls use now; what the chat-model extractor hands out.
  const std::shared_ptr<core::ChatModel>& inner() const noexcept { return inner_; }

  // The collector's view: the request hook's callable kept under `inner`,
  // shown while its owners are accounted for, and the semantic cache objects
  // put in front of the model (hidden_references.hpp).
  int traverse(visitproc visit, void* arg) const {
    if (int result = references_.traverse(visit, arg)) return result;
    return sources_.traverse(visit, arg);
  }
  void clear() {
    references_.clear();
    sources_.clear();
  }

 private:
  // Makes `outer`, which holds the current model, the model calls use.
  void wrap(std::shared_ptr<core::ChatModel> outer);

  std::string model_name_;
  std::shared_ptr<core::ChatModel> inner_;
  HiddenReferences references_;  // the request hook's callable, as seen from inner_
  SourceObjects sources_;         // the SemanticCache objects of with_semantic_cache
  // The drain task of the last instrument call's bus, which runs for as long
  // as the decorator holding its sender lives: kept, never waited on.
  std::shared_ptr<runtime::JoinHandle<void>> bus_task_;
};

// A docstring built from pieces at compile time and kept in static storage:
// a method's signature line, then the prose of the class that binds it.
template <std::size_t N>
struct DocPiece {
  char text[N]{};
  consteval DocPiece(const char (&from)[N]) {  // NOLINT: made from literals on purpose
    for (std::size_t index = 0; index < N; ++index) text[index] = from[index];
  }
};

template <DocPiece... kPieces>
inline constexpr auto kJoinedDoc = [] {
  std::array<char, ((sizeof(kPieces.text) - 1) + ... + 1)> joined{};
  std::size_t at = 0;
  ((std::copy_n(kPieces.text, sizeof(kPieces.text) - 1, joined.data() + at), at += sizeof(kPieces.text) - 1), ...);
  return joined;
}();

// The pieces, in order, as one docstring: doc<kChatInvokeSignature, "Prose.">().
template <DocPiece... kPieces>
consteval const char* doc() {
  return kJoinedDoc<kPieces...>.data();
}

// The text signatures of the family's methods, the first lines of their
// docstrings on every class (a class adds its own prose with doc<>).
inline constexpr DocPiece kChatInvokeSignature = "invoke($self, messages, temperature=None, max_tokens=None)\n--\n\n";
inline constexpr DocPiece kChatInvokeFormatSignature =
    "invoke($self, messages, temperature=None, max_tokens=None, response_format=None)\n--\n\n";
inline constexpr DocPiece kChatStreamSignature = "stream($self, messages, temperature=None, max_tokens=None)\n--\n\n";
inline constexpr DocPiece kChatAinvokeSignature = "ainvoke($self, messages, temperature=None, max_tokens=None)\n--\n\n";
inline constexpr DocPiece kChatAinvokeFormatSignature =
    "ainvoke($self, messages, temperature=None, max_tokens=None, response_format=None)\n--\n\n";
inline constexpr DocPiece kChatAstreamSignature = "astream($self, messages, temperature=None, max_tokens=None)\n--\n\n";
inline constexpr DocPiece kChatAinvokeProse =
    "Awaitable invoke: the same reply dict, or the same exception, with the event loop free\n"
    "while it waits. Cancelling the task cancels the request.";
inline constexpr DocPiece kChatAstreamProse =
    "The same `ChatStream` as `stream`; it is also an async iterator (`async for`) that\n"
    "leaves the event loop free while it waits for the next item.";
// What the family's methods do, for a class whose table gives them prose.
inline constexpr DocPiece kChatInvokeProse =
    "Sends the messages and returns the reply as a dict: `text`, `finish_reason`, `usage`\n"
    "(token counts) and `model`. Raises RuntimeError with the error's text when the call\n"
    "fails, ValueError or TypeError for a malformed message.";
inline constexpr DocPiece kChatStreamProse =
    "Streams the reply: returns a `ChatStream` of event dicts, `{\"type\": \"delta\", \"text\": ...}`\n"
    "pieces of text, then one `{\"type\": \"done\", ...}` with the whole reply. A failed request\n"
    "raises RuntimeError from the iteration.";
inline constexpr DocPiece kChatInstrumentProse =
    "Wraps the model in place so that every call reports its token usage to `tracker`, a\n"
    "`CostTracker`. Returns None.";
inline constexpr DocPiece kChatWithCacheProse =
    "Wraps the model in place behind an exact response cache, a `MemoryCache` or a\n"
    "`SqliteCache`: a repeated request is answered from it. Returns None; raises\n"
    "ValueError for any other cache.";
inline constexpr DocPiece kChatWithRetryProse =
    "Wraps the model in place so that failures that may pass (rate limits, time-outs,\n"
    "server errors) are retried up to `max_times` times, with exponential back-off from\n"
    "`min_delay_ms` to `max_delay_ms`. Returns None.";
// The twins' docstrings.
inline constexpr const char* kChatAinvokeDoc = kJoinedDoc<kChatAinvokeSignature, kChatAinvokeProse>.data();
inline constexpr const char* kChatAinvokeFormatDoc = kJoinedDoc<kChatAinvokeFormatSignature, kChatAinvokeProse>.data();
inline constexpr const char* kChatAstreamDoc = kJoinedDoc<kChatAstreamSignature, kChatAstreamProse>.data();
inline constexpr DocPiece kChatWithRetrySignature =
    "with_retry($self, max_times=5, min_delay_ms=200, max_delay_ms=30000, factor=2.0, jitter=True)\n--\n\n";
inline constexpr DocPiece kChatWithCacheSignature = "with_cache($self, cache)\n--\n\n";
inline constexpr DocPiece kChatWithSemanticCacheSignature = "with_semantic_cache($self, cache)\n--\n\n";
inline constexpr DocPiece kChatSemanticCacheProse =
    "Wrap with a SemanticCache — looks up responses by embedding cosine.\n"
    "Use a conservative threshold (≥ 0.95) in production.";
inline constexpr DocPiece kChatInstrumentSignature = "instrument($self, tracker)\n--\n\n";
inline constexpr DocPiece kChatWithRateLimitSignature =
    "with_rate_limit($self, requests_per_minute, burst=None)\n--\n\n";
inline constexpr DocPiece kChatRateLimitProse =
    "Token-bucket rate limit. `requests_per_minute` sets steady-state rate;\n"
    "`burst` (default = rpm) is the bucket capacity for idle accumulation.\n"
    "Set `burst=1` for a strict non-bursty cadence.";

// The family's annotations in the type stubs.
inline constexpr const char* kChatInvokeTypes =
    "(messages: _Messages, temperature: float | None, max_tokens: int | None) -> ChatReply";
inline constexpr const char* kChatInvokeFormatTypes =
    "(messages: _Messages, temperature: float | None, max_tokens: int | None, "
    "response_format: dict[str, Any] | None) -> ChatReply";
inline constexpr const char* kChatAinvokeTypes =
    "(messages: _Messages, temperature: float | None, max_tokens: int | None) -> Coroutine[Any, Any, ChatReply]";
inline constexpr const char* kChatAinvokeFormatTypes =
    "(messages: _Messages, temperature: float | None, max_tokens: int | None, "
    "response_format: dict[str, Any] | None) -> Coroutine[Any, Any, ChatReply]";
inline constexpr const char* kChatStreamTypes =
    "(messages: _Messages, temperature: float | None, max_tokens: int | None) -> ChatStream";
inline constexpr const char* kChatWithCacheTypes = "(cache: MemoryCache | SqliteCache) -> None";
inline constexpr const char* kChatWithSemanticCacheTypes = "(cache: SemanticCache) -> None";
inline constexpr const char* kChatWithRetryTypes =
    "(max_times: int, min_delay_ms: int, max_delay_ms: int, factor: float, jitter: bool) -> None";
inline constexpr const char* kChatWithRateLimitTypes = "(requests_per_minute: int, burst: int | None) -> None";
inline constexpr const char* kChatInstrumentTypes = "(tracker: CostTracker) -> None";

}  // namespace tarnwick::py::providers
