/*
 * Exposes Anthropic's Messages API to Python as a chat class. Construction gathers the arguments
 * into a native configuration, builds the provider from it and hands that, with the model name and
 * the request hook, to the ChatFamily constructor. From then on calls run through ChatFamily's
 * methods, which the class definition binds directly. What is added here is therefore the
 * configuration, the repr and the choice of methods that Python sees.
 */
#include "providers/anthropic_chat.hpp"

#include <fmt/format.h>

#include <utility>

#include "binding/bind.hpp"
#include "cache/cache.hpp"
#include "observability/observability.hpp"
#include "providers/extract.hpp"
#include "providers/provider_settings.hpp"
#include "providers/request_hook.hpp"
#include "tarnwick/providers/anthropic/chat.hpp"

namespace tarnwick::py::providers {

namespace anthropic = ::tarnwick::providers::anthropic;

// None of the C++ parameters has a default; the ones Python callers rely on, such as
// max_tokens=4096, stand in the signature string of definition().
AnthropicChat AnthropicChat::create(std::string api_key, std::string model, std::optional<std::string> base_url,
                                    std::uint64_t timeout_s, std::uint32_t max_tokens,
                                    std::optional<Object> on_request, std::optional<std::uint32_t> thinking_budget) {
  anthropic::AnthropicChatConfig config;
  config.api_key = std::move(api_key);
  // Used as given: a trailing slash is the caller's and stays.
  config.base_url = base_url ? std::move(*base_url) : std::string(kAnthropicBaseUrl);
  // Copied, not moved, because the wrapper takes the same string below for model_name().
  config.model = model;
  config.anthropic_version = kAnthropicVersion;
  // None stays an empty optional and does not become 0, so the native side can tell "not given"
  // from a number.
  config.thinking_budget = thinking_budget;
  // The same conversion serves the Bedrock configuration, so timeout_s is treated alike in both.
  config.timeout = timeout_from_seconds(timeout_s);
  RequestHook hook = RequestHook::from(on_request);
  // The native callback has to be taken while `hook` is still whole, since the return statement
  // moves it into the wrapper.
  config.on_request = hook.native();
  config.max_tokens = max_tokens;
  // The provider consumes the configuration, key included; the wrapper is passed only the name,
  // the provider and the hook.
  return AnthropicChat(std::move(model), build_provider<anthropic::AnthropicChat>(std::move(config)),
                       std::move(hook));
}

// Shows the model name and nothing else of the configuration, which keeps the API key out of
// printed output and logs.
std::string AnthropicChat::repr() const { return fmt::format("AnthropicChat(model='{}')", model_name()); }

const ClassDef& AnthropicChat::definition() {
  using Bind = py::Bind<AnthropicChat>;
  // The class doc is empty because the description is given through stub_doc. The invoke and
  // ainvoke entries use the family's response-format variants, unlike the plain ones of
  // BedrockConverseChat. `instrument` and the `with_` methods are bound with kExclusive because
  // they alter the object in place; the calling methods are not.
  static const ClassDef definition = Bind::class_def("tarnwick.providers", "AnthropicChat", "", {
      Bind::stub_doc(
          "A chat model of Anthropic's Messages API. `max_tokens` caps every reply unless a call gives its own; "
          "`thinking_budget` turns on extended thinking with that many tokens. `invoke` answers with the reply "
          "dict, `stream` with a `ChatStream`; the `with_` methods wrap the model in place, and `instrument` "
          "reports its calls to a `CostTracker`. `on_request(model, body)`, when given, sees every request body "
          "before it is sent."),
      Bind::pickles_as_made(CredentialNote::kReduceOnly),
      Bind::constructor<&AnthropicChat::create>(
          "(api_key, model, base_url=None, timeout_s=120, max_tokens=4096, on_request=None, thinking_budget=None)",
          "(api_key: str, model: str, base_url: str | None, timeout_s: int, max_tokens: int, on_request: "
          "Callable[[str, dict[str, Any]], object] | None, thinking_budget: int | None)"),
      Bind::repr<&AnthropicChat::repr>(),
      Bind::yields<kChatModelRole, &AnthropicChat::inner>(),
      Bind::method<&ChatFamily::ainvoke>("ainvoke", kChatAinvokeFormatDoc,
          kChatAinvokeFormatTypes),
      Bind::method<&ChatFamily::astream>("astream", kChatAstreamDoc,
          kChatStreamTypes),
      Bind::method<&ChatFamily::invoke>(
          "invoke", doc<kChatInvokeFormatSignature, kChatInvokeProse,
                        "\nA `response_format` of the form `{\"type\": \"json_schema\", \"json_schema\": {...}}`\n"
                        "makes the model answer through a forced tool call whose input becomes `text`;\n"
                        "`{\"type\": \"json_object\"}` has no effect with this provider.">(),
          kChatInvokeFormatTypes),
      Bind::method<&ChatFamily::stream>("stream", doc<kChatStreamSignature, kChatStreamProse>(),
          kChatStreamTypes),
      Bind::method<&ChatFamily::instrument, kExclusive>("instrument",
                                                       doc<kChatInstrumentSignature, kChatInstrumentProse>(),
          kChatInstrumentTypes),
      Bind::method<&ChatFamily::with_cache, kExclusive>("with_cache",
                                                       doc<kChatWithCacheSignature, kChatWithCacheProse>(),
          kChatWithCacheTypes),
      Bind::method<&ChatFamily::with_semantic_cache, kExclusive>(
          "with_semantic_cache", doc<kChatWithSemanticCacheSignature, kChatSemanticCacheProse>(),
          kChatWithSemanticCacheTypes),
      Bind::method<&ChatFamily::with_retry, kExclusive>("with_retry",
                                                       doc<kChatWithRetrySignature, kChatWithRetryProse>(),
          kChatWithRetryTypes),
      Bind::method<&ChatFamily::with_rate_limit, kExclusive>(
          "with_rate_limit", doc<kChatWithRateLimitSignature, kChatRateLimitProse>(),
          kChatWithRateLimitTypes),
  });
  return definition;
}

}  // namespace tarnwick::py::providers
