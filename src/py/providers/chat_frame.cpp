/*
 * Carries a Python chat request to a native model and its reply back, and rebuilds the model an
 * object calls as layers are added. A request is first turned into native messages and options
 * while the interpreter lock is held; it then runs to its end, becomes an awaitable, or feeds a
 * stream. The member functions pass the current `inner_` to the free functions, which take any
 * model. The "with_" methods build a decorator over `inner_` and install it through `wrap`, so
 * later calls go through the new layer. The extractors at the end go the other way, getting native
 * models and caches out of Python objects by role.
 */
#include "providers/chat_frame.hpp"
#include "providers/extract.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "binding/awaitable.hpp"
#include "binding/convert.hpp"
#include "binding/json.hpp"
#include "bridge.hpp"
#include "observability/observability.hpp"
#include "providers/messages.hpp"
#include "tarnwick/observability/callback.hpp"
#include "tarnwick/observability/instrumented_model.hpp"
#include "cache/cache.hpp"
#include "binding/instance.hpp"
#include "tarnwick/cache/cached_model.hpp"
#include "tarnwick/cache/semantic.hpp"
#include "tarnwick/resilience/duration.hpp"
#include "tarnwick/resilience/rate_limit.hpp"
#include "tarnwick/resilience/retry.hpp"

namespace tarnwick::py::providers {

// An absent temperature leaves the field as ChatOptions made it, while `max_tokens` is copied over
// even when empty.
core::ChatOptions chat_options(std::optional<double> temperature, std::optional<std::uint32_t> max_tokens) {
  core::ChatOptions options;
  if (temperature) options.temperature = core::nearest_float(*temperature);
  options.max_tokens = max_tokens;
  return options;
}

ChatCall chat_call(const std::shared_ptr<core::ChatModel>& model, const List& messages,
                   std::optional<double> temperature, std::optional<std::uint32_t> max_tokens,
                   const std::optional<Dict>& response_format) {
  // Braced initialisers run left to right, and the format is converted after them, so a malformed
  // message raises before a bad `response_format` does. The call holds its own share of the model,
  // so a later "with_" method does not change a call already built.
  ChatCall call{model, messages_from_py(messages.get()), chat_options(temperature, max_tokens)};
  if (response_format) call.options.response_format = py_dict_to_json_object(response_format->get());
  return call;
}

Object invoke_chat(const std::shared_ptr<core::ChatModel>& model, const List& messages,
                   std::optional<double> temperature, std::optional<std::uint32_t> max_tokens,
                   const std::optional<Dict>& response_format) {
  ChatCall call = chat_call(model, messages, temperature, max_tokens, response_format);
  // Running `call` moves its messages out, so it can be run once. The reply dict is made after the
  // wait, when the lock is held again.
  return chat_response_to_py(block_on(call));
}

Object ainvoke_chat(ChatCall call, PyObject* error_class) {
  // The converter runs once the response is there and gives up its reference with `release()`, so
  // the awaitable must take ownership of the raw pointer.
  return awaitable(
      std::move(call), [](core::ChatResponse&& response) { return chat_response_to_py(response).release(); },
      error_class);
}

ChatStream stream_chat(const std::shared_ptr<core::ChatModel>& model, const List& messages,
                       std::optional<double> temperature, std::optional<std::uint32_t> max_tokens,
                       ProducerFor producer_for) {
  // Messages are converted before the producer is spawned because that task touches no Python
  // object; a malformed message therefore raises here and not from the iteration.
  std::vector<core::Message> converted = messages_from_py(messages.get());
  return ChatStream(
      spawn_chat_stream(model, std::move(converted), chat_options(temperature, max_tokens), std::move(producer_for)));
}

Object ChatFamily::invoke(List messages, std::optional<double> temperature, std::optional<std::uint32_t> max_tokens,
                          std::optional<Dict> response_format) const {
  return invoke_chat(inner_, messages, temperature, max_tokens, response_format);
}

Object ChatFamily::invoke_plain(List messages, std::optional<double> temperature,
                                std::optional<std::uint32_t> max_tokens) const {
  return invoke_chat(inner_, messages, temperature, max_tokens);
}

ChatStream ChatFamily::stream(List messages, std::optional<double> temperature,
                              std::optional<std::uint32_t> max_tokens) const {
  return stream_chat(inner_, messages, temperature, max_tokens);
}

Object ChatFamily::ainvoke(List messages, std::optional<double> temperature, std::optional<std::uint32_t> max_tokens,
                           std::optional<Dict> response_format) const {
  return ainvoke_chat(chat_call(inner_, messages, temperature, max_tokens, response_format));
}

Object ChatFamily::ainvoke_plain(List messages, std::optional<double> temperature,
                                 std::optional<std::uint32_t> max_tokens) const {
  return ainvoke_chat(chat_call(inner_, messages, temperature, max_tokens));
}

ChatStream ChatFamily::astream(List messages, std::optional<double> temperature,
                               std::optional<std::uint32_t> max_tokens) const {
  // The request is the one `stream` makes; only the producer differs, being tied to the event loop
  // running in the calling thread, so this has to be called from within that loop.
  return stream_chat(inner_, messages, temperature, max_tokens, ProducerFor::running_loop());
}

void ChatFamily::with_retry(std::uint64_t max_times, std::uint64_t min_delay_ms, std::uint64_t max_delay_ms,
                            double factor, bool jitter) {
  resilience::RetryPolicy policy;
  policy.max_times = static_cast<std::size_t>(max_times);
  policy.min_delay = resilience::duration_from_ms(min_delay_ms);
  policy.max_delay = resilience::duration_from_ms(max_delay_ms);
  policy.factor = core::nearest_float(factor);
  policy.jitter = jitter;
  // Each attempt goes through the layers already in place: an `instrument` made before this sees
  // every attempt, one made after it sees a single call.
  wrap(std::make_shared<resilience::RetryingChatModel>(policy, inner_));
}

void ChatFamily::with_rate_limit(std::uint32_t requests_per_minute, std::optional<std::uint32_t> burst) {
  wrap(std::make_shared<resilience::RateLimitedChatModel>(inner_, requests_per_minute, burst));
}

void ChatFamily::instrument(const CostTracker& tracker) {
  ::tarnwick::observability::CallbackBus bus(
      ::tarnwick::observability::CallbackBusOptions{.batch_size = 256, .flush_period = std::chrono::milliseconds(16)});
  // The tracker is subscribed before the bus starts, so it is in place before the first event can
  // be sent.
  bus.subscribe(tracker.native());
  auto [events, drain] = bus.start();
  wrap(std::make_shared<::tarnwick::observability::InstrumentedChatModel>(inner_, std::move(events)));
  // The handle's type is only declared in the header; creating the shared pointer here, where the
  // type is complete, lets objects be destroyed elsewhere without its definition.
  bus_task_ = std::make_shared<runtime::JoinHandle<void>>(std::move(drain));
}

std::shared_ptr<tarnwick::cache::Cache> extract_cache_for_model(PyObject* cache) {
  // Acceptance goes by the role an object yields, not by its class name.
  if (std::optional<std::shared_ptr<tarnwick::cache::Cache>> native = yielded_in(cache::kResponseCacheRole, cache)) {
    return std::move(*native);
  }
  throw PendingError(PyExc_ValueError, "expected MemoryCache or SqliteCache");
}

void ChatFamily::with_cache(Object cache_object) {
  // The store is extracted before `wrap` runs, so a ValueError leaves the current model as it was.
  wrap(std::make_shared<tarnwick::cache::CachedChatModel>(inner_, extract_cache_for_model(cache_object.get())));
}

void ChatFamily::with_semantic_cache(const Shared<cache::SemanticCache>& cache) {
  sources_.add(PyRef::borrow(cache.object()), cache->native);
  wrap(std::make_shared<tarnwick::cache::SemanticCachedChatModel>(inner_, cache->native));
  // Binding comes after `wrap` because `inner_` must already be the new caching layer, not the
  // model beneath it.
  sources_.bind(inner_);
}

void ChatFamily::wrap(std::shared_ptr<core::ChatModel> outer) {
  // This must precede the move below, which empties `outer`. Since `outer` already holds the old
  // model, replacing `inner_` does not destroy it.
  references_ = references_.behind(outer);
  inner_ = std::move(outer);
}

namespace {

// The text names fourteen of the seventeen chat classes (RaceChat, TimeoutChat
// and BedrockConverseChat are accepted all the same), as it always has.
constexpr const char kNotAChatModel[] =
    "model must be OpenAIChat, OpenAIResponses, AnthropicChat, GeminiChat, BedrockChat, CohereChat, "
    "StructuredChatModel, FallbackChat, TokenBudgetChat, PiiScrubbingChat, PromptCachingChat, CostCappedChat, "
    "SelfConsistencyChat, or MiddlewareChat";

}  // namespace

ExtractedChatModel extract_chat_model_with_source(PyObject* object) {
  std::optional<std::shared_ptr<core::ChatModel>> model = yielded_in(kChatModelRole, object);
  // Both an object without the role and one that yields a null model are refused, so callers get a
  // usable pointer.
  if (!model || *model == nullptr) throw PendingError(PyExc_ValueError, kNotAChatModel);
  // The Python object goes along with its model so that a wrapper can record where the model came
  // from.
  return ExtractedChatModel{std::move(*model), PyRef::borrow(object)};
}

std::shared_ptr<core::ChatModel> extract_chat_model(PyObject* object) {
  return extract_chat_model_with_source(object).model;
}

}  // namespace tarnwick::py::providers
