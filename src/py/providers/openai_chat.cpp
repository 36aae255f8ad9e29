/*
 * Builds a chat object for OpenAI's Chat Completions API and describes its Python class. The
 * constructor arguments are gathered into one native config, a provider is built from it, and the
 * provider is stored with the model name and the request hook. Invoking, streaming and wrapping
 * come from ChatFamily; the table at the end binds those methods under their Python names. The
 * class also yields its current native model, which lets decorators and other holders take it.
 */
#include "providers/openai_chat.hpp"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <utility>

#include "binding/bind.hpp"
#include "cache/cache.hpp"
#include "observability/observability.hpp"
#include "providers/extract.hpp"
#include "providers/provider_settings.hpp"
#include "providers/request_hook.hpp"
#include "tarnwick/providers/openai/chat.hpp"

namespace tarnwick::py::providers {

namespace openai = ::tarnwick::providers::openai;

// Does the work of create() as a free function that takes the same arguments. Nothing is kept in
// the config afterwards: it is consumed by build_provider, so each setting has to be in place
// before the return statement.
OpenAIChat openai_compatible_config(std::string api_key, std::string model, std::optional<std::string> base_url,
                                    std::uint64_t timeout_s, const std::optional<Object>& on_request) {
  openai::OpenAIChatConfig config;
  config.api_key = std::move(api_key);
  // Only an absent base_url selects the default. An empty string counts as given and is passed on
  // unchanged.
  config.base_url = base_url ? std::move(*base_url) : std::string(kOpenAIBaseUrl);
  // Copied, because the return statement moves `model` into the OpenAIChat as its own name for
  // display. With separate strings, the order in which that statement evaluates its arguments
  // doesn't matter.
  config.model = model;
  config.timeout = timeout_from_seconds(timeout_s);
  // One hook serves two holders: its native form goes into the config for the provider to call,
  // and the hook itself moves into the chat object. native() therefore has to be taken before that
  // move.
  RequestHook hook = RequestHook::from(on_request);
  config.on_request = hook.native();
  return OpenAIChat(std::move(model), build_provider<openai::OpenAIChat>(std::move(config)), std::move(hook));
}

OpenAIChat OpenAIChat::create(std::string api_key, std::string model, std::optional<std::string> base_url,
                              std::uint64_t timeout_s, std::optional<Object> on_request) {
  return openai_compatible_config(std::move(api_key), std::move(model), std::move(base_url), timeout_s, on_request);
}

// Shows the model name alone, for example OpenAIChat(model='m1') for a model named m1; the API key
// and base URL stay out of the text.
std::string OpenAIChat::repr() const { return fmt::format("OpenAIChat(model='{}')", model_name()); }

const ClassDef& OpenAIChat::definition() {
  using Bind = py::Bind<OpenAIChat>;
  // The Python defaults, such as timeout_s=120, stand only in the constructor row, since create()
  // has none. The rows marked kExclusive are the methods that replace the held model in place;
  // invoke, stream and their async twins go without the mark. A new method that changes the object
  // needs it too.
  static const ClassDef definition = Bind::class_def("tarnwick.providers", "OpenAIChat", "", {
      Bind::stub_doc(
          "A chat model of OpenAI's Chat Completions API (or any service that speaks it: `base_url`). `invoke` "
          "answers with the reply dict, `stream` with a `ChatStream` of its pieces; the `with_` methods wrap the "
          "model in place (retry, rate limit, cache), and `instrument` reports its calls to a `CostTracker`. "
          "`on_request(model, body)`, when given, sees every request body before it is sent."),
      Bind::pickles_as_made(CredentialNote::kReduceOnly),
      Bind::constructor<&OpenAIChat::create>("(api_key, model, base_url=None, timeout_s=120, on_request=None)",
          "(api_key: str, model: str, base_url: str | None, timeout_s: int, on_request: Callable[[str, dict[str, "
          "Any]], object] | None)"),
      Bind::repr<&OpenAIChat::repr>(),
      Bind::yields<kChatModelRole, &OpenAIChat::inner>(),
      Bind::method<&ChatFamily::ainvoke>("ainvoke", kChatAinvokeFormatDoc,
          kChatAinvokeFormatTypes),
      Bind::method<&ChatFamily::astream>("astream", kChatAstreamDoc,
          kChatStreamTypes),
      Bind::method<&ChatFamily::invoke>(
          "invoke", doc<kChatInvokeFormatSignature,
          "Invoke. Optional `response_format` enables structured output. Pass either:\n"
          "- `{\"type\": \"json_object\"}` — model returns valid JSON, no schema constraint\n"
          "- `{\"type\": \"json_schema\", \"json_schema\": {\"name\": \"...\", \"schema\": {...}}}` — model adheres "
          "to schema\n"
          "Provider maps this to OpenAI's native `response_format` field.">(),
          kChatInvokeFormatTypes),
      Bind::method<&ChatFamily::stream>(
          "stream", doc<kChatStreamSignature,
          "Streaming — returns a `ChatStream` iterator. Each item is a dict:\n"
          "- `{\"type\": \"delta\", \"text\": \"...\"}` — partial assistant text\n"
          "- `{\"type\": \"tool_call_delta\", \"index\": i, ...}` — streaming tool call\n"
          "- `{\"type\": \"done\", ...}` — final response (text, finish_reason, usage)">(),
          kChatStreamTypes),
      Bind::method<&ChatFamily::with_cache, kExclusive>(
          "with_cache", doc<kChatWithCacheSignature,
          "Wrap this provider with a Cache. Subsequent invocations hit the cache.">(),
          kChatWithCacheTypes),
      Bind::method<&ChatFamily::with_semantic_cache, kExclusive>(
          "with_semantic_cache", doc<kChatWithSemanticCacheSignature, kChatSemanticCacheProse>(),
          kChatWithSemanticCacheTypes),
      Bind::method<&ChatFamily::with_retry, kExclusive>(
          "with_retry", doc<kChatWithRetrySignature,
          "Wrap with retry + jittered exponential backoff. Retries 429 (rate-limited),\n"
          "timeouts, and 5xx responses. Does NOT retry 4xx (client bug) or stream calls.">(),
          kChatWithRetryTypes),
      Bind::method<&ChatFamily::with_rate_limit, kExclusive>(
          "with_rate_limit", doc<kChatWithRateLimitSignature, kChatRateLimitProse>(),
          kChatWithRateLimitTypes),
      Bind::method<&ChatFamily::instrument, kExclusive>(
          "instrument", doc<kChatInstrumentSignature,
          "Wrap this provider so it emits events to a `CostTracker` (and any other\n"
          "subscribers on the bus). The bus owns a drain task that lives as long as\n"
          "the returned provider.">(),
          kChatInstrumentTypes),
  });
  return definition;
}

}  // namespace tarnwick::py::providers
