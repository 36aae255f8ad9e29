/*
 * Defines the Python chat classes for Cohere, Gemini and Bedrock. Each factory turns its arguments
 * into a native config, has build_provider() make the native model, and returns an object holding
 * the model name, that model and the request hook. GeminiChat has two factories, for an API key
 * and for Vertex AI, which meet in build_gemini(). Calls, streaming and the wrapping methods come
 * from ChatFamily; each definition() chooses which of them the Python class shows and with what
 * signatures.
 */
#include "providers/provider_chats.hpp"

#include <fmt/format.h>

#include <utility>

#include "binding/bind.hpp"
#include "cache/cache.hpp"
#include "observability/observability.hpp"
#include "providers/chat_frame.hpp"
#include "providers/bedrock_config.hpp"
#include "providers/extract.hpp"
#include "providers/provider_settings.hpp"
#include "providers/request_hook.hpp"
#include "tarnwick/providers/bedrock/chat.hpp"
#include "tarnwick/providers/cohere/chat.hpp"
#include "tarnwick/providers/gemini/chat.hpp"

namespace tarnwick::py::providers {

namespace {

namespace cohere = ::tarnwick::providers::cohere;
namespace gemini = ::tarnwick::providers::gemini;
namespace bedrock = ::tarnwick::providers::bedrock;


// Common last step of GeminiChat::create() and GeminiChat::vertex(), which differ in their
// credentials and in how they find the base URL. Both settle these first, so `base_url` is a plain
// string here and no default is supplied.
GeminiChat build_gemini(gemini::GeminiAuth auth, std::string model, std::string base_url, std::uint64_t timeout_s,
                        const std::optional<Object>& on_request) {
  gemini::GeminiChatConfig config;
  config.auth = std::move(auth);
  // A copy, because `model` is moved into the returned object below; the config and the object
  // each need the name.
  config.model = model;
  config.base_url = std::move(base_url);
  config.timeout = timeout_from_seconds(timeout_s);
  // The hook has two users: the config receives its native form, and the object keeps the hook
  // itself. The native form is taken first, as the hook is moved away in the return statement.
  RequestHook hook = RequestHook::from(on_request);
  config.on_request = hook.native();
  // The unqualified GeminiChat is the Python-facing class, while gemini::GeminiChat is the native
  // model it holds. The shared name makes the namespace prefix essential here.
  return GeminiChat(std::move(model), build_provider<gemini::GeminiChat>(std::move(config)), std::move(hook));
}

}  // namespace

// ---- CohereChat -------------------------------------------------------------

CohereChat CohereChat::create(std::string api_key, std::string model, std::optional<std::string> base_url,
                              std::uint64_t timeout_s, std::optional<Object> on_request) {
  // The key is moved into the config because nothing later needs it, but the model name is copied,
  // as the returned object takes it too. A missing `base_url` is replaced by kCohereBaseUrl before
  // the model is built.
  cohere::CohereChatConfig config;
  config.api_key = std::move(api_key);
  config.model = model;
  config.base_url = base_url ? std::move(*base_url) : std::string(kCohereBaseUrl);
  // The caller's whole number of seconds is converted to the type the config expects; the
  // documented default of 120 is therefore two minutes.
  config.timeout = timeout_from_seconds(timeout_s);
  RequestHook hook = RequestHook::from(on_request);
  config.on_request = hook.native();
  return CohereChat(std::move(model), build_provider<cohere::CohereChat>(std::move(config)), std::move(hook));
}

// Prints the model name and nothing else from the constructor arguments, so the API key does not
// appear in logs or in an interactive session.
std::string CohereChat::repr() const { return fmt::format("CohereChat(model='{}')", model_name()); }

const ClassDef& CohereChat::definition() {
  using Bind = py::Bind<CohereChat>;
  // The class binds the plain forms of invoke and ainvoke, which have no `response_format` in
  // their signatures. The with_ methods and instrument are bound with kExclusive, unlike the calls
  // and streams; a new method that replaces the model in place belongs with the former.
  static const ClassDef definition = Bind::class_def(kModule, "CohereChat", "", {
      Bind::stub_doc(
          "A chat model of Cohere's Chat API (v2). `invoke` answers with the reply dict, `stream` with a "
          "`ChatStream`; the `with_` methods wrap the model in place, and `instrument` reports its calls to a "
          "`CostTracker`. `on_request(model, body)`, when given, sees every request body before it is sent."),
      Bind::pickles_as_made(CredentialNote::kReduceOnly),
      Bind::constructor<&CohereChat::create>("(api_key, model, base_url=None, timeout_s=120, on_request=None)",
          "(api_key: str, model: str, base_url: str | None, timeout_s: int, on_request: Callable[[str, dict[str, "
          "Any]], object] | None)"),
      Bind::repr<&CohereChat::repr>(),
      Bind::yields<kChatModelRole, &CohereChat::inner>(),
      Bind::method<&ChatFamily::ainvoke_plain>("ainvoke", kChatAinvokeDoc,
          kChatAinvokeTypes),
      Bind::method<&ChatFamily::astream>("astream", kChatAstreamDoc,
          kChatStreamTypes),
      Bind::method<&ChatFamily::invoke_plain>("invoke", kChatInvokeSignature.text,
          kChatInvokeTypes,
          kChatInvokeProse.text),
      Bind::method<&ChatFamily::stream>("stream", kChatStreamSignature.text,
          kChatStreamTypes,
          kChatStreamProse.text),
      Bind::method<&ChatFamily::with_cache, kExclusive>("with_cache", kChatWithCacheSignature.text,
          kChatWithCacheTypes,
          kChatWithCacheProse.text),
      Bind::method<&ChatFamily::with_semantic_cache, kExclusive>(
          "with_semantic_cache", kChatWithSemanticCacheSignature.text,
          kChatWithSemanticCacheTypes,
          kChatSemanticCacheProse.text),
      Bind::method<&ChatFamily::with_retry, kExclusive>("with_retry", kChatWithRetrySignature.text,
          kChatWithRetryTypes,
          kChatWithRetryProse.text),
      Bind::method<&ChatFamily::with_rate_limit, kExclusive>(
          "with_rate_limit", doc<kChatWithRateLimitSignature, kChatRateLimitProse>(),
          kChatWithRateLimitTypes),
      Bind::method<&ChatFamily::instrument, kExclusive>("instrument", kChatInstrumentSignature.text,
          kChatInstrumentTypes,
          kChatInstrumentProse.text),
  });
  return definition;
}

// ---- GeminiChat -------------------------------------------------------------

GeminiChat GeminiChat::create(std::string api_key, std::string model, std::optional<std::string> base_url,
                              std::uint64_t timeout_s, std::optional<Object> on_request) {
  // API-key mode: the key is wrapped in a GeminiAuth value, and that value, not a separate flag,
  // tells the native model which mode it is in. The URL default is a fixed constant, in contrast
  // to vertex(), where it depends on the location.
  return build_gemini(gemini::GeminiAuth::api_key(std::move(api_key)), std::move(model),
                      base_url ? std::move(*base_url) : std::string(kGeminiBaseUrl), timeout_s, on_request);
}

// Vertex AI mode, bound as a static method that returns a ready GeminiChat. The result is the same
// class as from create(), so it offers the same methods; the access token is stored once in the
// auth value, and nothing here renews it.
GeminiChat GeminiChat::vertex(std::string project, std::string location, std::string access_token, std::string model,
                              std::optional<std::string> base_url, std::uint64_t timeout_s,
                              std::optional<Object> on_request) {
  std::string base = base_url ? std::move(*base_url) : fmt::format("https://{}{}", location, kVertexHostSuffix);
  // The location is passed to the auth value even when the caller supplied a base URL, so
  // overriding the host does not remove the need for a project and a location.
  return build_gemini(gemini::GeminiAuth::vertex(std::move(project), std::move(location), std::move(access_token)),
                      std::move(model), std::move(base), timeout_s, on_request);
}

// The same text results for an object made by create() and one made by vertex(): the
// authentication mode is not shown.
std::string GeminiChat::repr() const { return fmt::format("GeminiChat(model='{}')", model_name()); }

const ClassDef& GeminiChat::definition() {
  using Bind = py::Bind<GeminiChat>;
  // Unlike the other two classes here, this one binds ChatFamily::invoke and ainvoke instead of
  // their plain forms, and so accepts `response_format`. The Format variants of the signature and
  // type constants go with that choice; pairing them with a plain method would document an
  // argument that the method does not take. The text for vertex() starts with the function's name
  // and ends with a return type, whereas a constructor's text starts at the parenthesis.
  static const ClassDef definition = Bind::class_def(kModule, "GeminiChat", "", {
      Bind::stub_doc(
          "A chat model of Google's Gemini API (or of Vertex AI: `GeminiChat.vertex`). `invoke` answers with the "
          "reply dict, `stream` with a `ChatStream`; the `with_` methods wrap the model in place, and `instrument` "
          "reports its calls to a `CostTracker`. `on_request(model, body)`, when given, sees every request body "
          "before it is sent."),
      Bind::pickles_as_made(CredentialNote::kReduceOnly),
      Bind::constructor<&GeminiChat::create>("(api_key, model, base_url=None, timeout_s=120, on_request=None)",
          "(api_key: str, model: str, base_url: str | None, timeout_s: int, on_request: Callable[[str, dict[str, "
          "Any]], object] | None)"),
      Bind::repr<&GeminiChat::repr>(),
      Bind::yields<kChatModelRole, &GeminiChat::inner>(),
      Bind::method<&ChatFamily::ainvoke>("ainvoke", kChatAinvokeFormatDoc,
          kChatAinvokeFormatTypes),
      Bind::method<&ChatFamily::astream>("astream", kChatAstreamDoc,
          kChatStreamTypes),
      Bind::method<&ChatFamily::invoke>(
          "invoke", doc<kChatInvokeFormatSignature,
          "Invoke. Optional `response_format` enables structured output. Mapped to\n"
          "Gemini's `generationConfig.responseMimeType` + `responseSchema`.">(),
          kChatInvokeFormatTypes),
      Bind::method<&ChatFamily::stream>("stream", kChatStreamSignature.text,
          kChatStreamTypes,
          kChatStreamProse.text),
      Bind::method<&ChatFamily::with_cache, kExclusive>("with_cache", kChatWithCacheSignature.text,
          kChatWithCacheTypes,
          kChatWithCacheProse.text),
      Bind::method<&ChatFamily::with_semantic_cache, kExclusive>(
          "with_semantic_cache", doc<kChatWithSemanticCacheSignature, kChatSemanticCacheProse>(),
          kChatWithSemanticCacheTypes),
      Bind::method<&ChatFamily::with_retry, kExclusive>("with_retry", kChatWithRetrySignature.text,
          kChatWithRetryTypes,
          kChatWithRetryProse.text),
      Bind::method<&ChatFamily::with_rate_limit, kExclusive>("with_rate_limit",
                                                            kChatWithRateLimitSignature.text,
          kChatWithRateLimitTypes,
          kChatRateLimitProse.text),
      Bind::method<&ChatFamily::instrument, kExclusive>("instrument", kChatInstrumentSignature.text,
          kChatInstrumentTypes,
          kChatInstrumentProse.text),
      Bind::static_method<&GeminiChat::vertex>(
          "vertex",
          "vertex(project, location, access_token, model, base_url=None, timeout_s=120, on_request=None)\n--\n\n"
          "Vertex AI mode — enterprise-grade Gemini via Google Cloud. Authenticates\n"
          "with an OAuth2 bearer token (from a service account, application default\n"
          "credentials or `gcloud`), calls the region-specific Vertex AI endpoint, and\n"
          "scopes the URL path by project and location. Organisations with VPC\n"
          "Service Controls, Cloud Audit or per-request IAM requirements need it.\n"
          "\n"
          "`access_token` is a Google OAuth2 token — caller mints it\n"
          "externally (this adapter does NOT refresh). Typical sources:\n"
          "- `gcloud auth print-access-token` for local development;\n"
          "- a service-account key through `google.auth` and `credentials.refresh()`;\n"
          "- the metadata server of a GCE / GKE / Cloud Run workload.\n"
          "Tokens expire (about an hour): build a new instance with a fresh one.\n"
          "\n"
          "```python\n"
          "from tarnwick.providers import GeminiChat\n"
          "chat = GeminiChat.vertex(\n"
          "    project=\"my-project\",\n"
          "    location=\"us-central1\",\n"
          "    access_token=\"ya29....\",\n"
          "    model=\"gemini-2.0-flash\",\n"
          ")\n"
          "resp = chat.invoke([{\"role\": \"user\", \"content\": \"hi\"}])\n"
          "```",
          "(project: str, location: str, access_token: str, model: str, base_url: str | None, timeout_s: int, "
          "on_request: Callable[[str, dict[str, Any]], object] | None) -> GeminiChat"),
  });
  return definition;
}

// ---- BedrockChat ------------------------------------------------------------

BedrockChat BedrockChat::create(std::string access_key_id, std::string secret_access_key, std::string region,
                                std::string model_id, std::optional<std::string> session_token,
                                std::uint64_t timeout_s, std::uint32_t max_tokens,
                                std::optional<std::string> endpoint_override, std::optional<Object> on_request) {
  // Made first because bedrock_chat_config() takes the hook as an argument, where the other
  // factories set `on_request` on a config they fill in themselves.
  RequestHook hook = RequestHook::from(on_request);
  // `model_id` and `hook` are passed without std::move since both are used again in the return
  // statement; the credentials, region and optional strings are moved, being needed nowhere else.
  // An absent session token or endpoint override is passed on as absent, so no default for either
  // is chosen here.
  auto config = bedrock_chat_config(std::move(access_key_id), std::move(secret_access_key), std::move(region),
                                    model_id, std::move(session_token), std::move(endpoint_override), timeout_s,
                                    max_tokens, hook);
  // By now the config has its own model id, so the remaining copy can be moved into the object as
  // the name that repr() reports.
  return BedrockChat(std::move(model_id), build_provider<bedrock::BedrockChat>(std::move(config)), std::move(hook));
}

// Uses the label `model_id` to match the constructor's parameter, where the other classes print
// `model`. The access key, secret and session token are left out.
std::string BedrockChat::repr() const { return fmt::format("BedrockChat(model_id='{}')", model_name()); }

const ClassDef& BedrockChat::definition() {
  using Bind = py::Bind<BedrockChat>;
  // The signature text has to follow create()'s parameter order, in which the optional
  // `session_token` comes after `model_id` and `max_tokens` after `timeout_s`. Its defaults, among
  // them max_tokens=4096, have no counterpart in the C++ declaration. As with CohereChat, the
  // plain invoke forms are bound, so structured output through `response_format` is not offered.
  static const ClassDef definition = Bind::class_def(kModule, "BedrockChat", "", {
      Bind::stub_doc(
          "A chat model on AWS Bedrock through its InvokeModel API (Anthropic's models), with requests signed by "
          "AWS Signature Version 4 from the credentials given. `invoke` answers with the reply dict, `stream` with "
          "a `ChatStream`; the `with_` methods wrap the model in place, and `instrument` reports its calls to a "
          "`CostTracker`. `on_request(model, body)`, when given, sees every request body before it is sent."),
      Bind::pickles_as_made(CredentialNote::kReduceOnly),
      Bind::constructor<&BedrockChat::create>(
          "(access_key_id, secret_access_key, region, model_id, session_token=None, timeout_s=120, "
          "max_tokens=4096, endpoint_override=None, on_request=None)",
          "(access_key_id: str, secret_access_key: str, region: str, model_id: str, session_token: str | None, "
          "timeout_s: int, max_tokens: int, endpoint_override: str | None, on_request: Callable[[str, dict[str, "
          "Any]], object] | None)"),
      Bind::repr<&BedrockChat::repr>(),
      Bind::yields<kChatModelRole, &BedrockChat::inner>(),
      Bind::method<&ChatFamily::ainvoke_plain>("ainvoke", kChatAinvokeDoc,
          kChatAinvokeTypes),
      Bind::method<&ChatFamily::astream>("astream", kChatAstreamDoc,
          kChatStreamTypes),
      Bind::method<&ChatFamily::invoke_plain>("invoke", kChatInvokeSignature.text,
          kChatInvokeTypes,
          kChatInvokeProse.text),
      Bind::method<&ChatFamily::stream>("stream", kChatStreamSignature.text,
          kChatStreamTypes,
          kChatStreamProse.text),
      Bind::method<&ChatFamily::with_cache, kExclusive>("with_cache", kChatWithCacheSignature.text,
          kChatWithCacheTypes,
          kChatWithCacheProse.text),
      Bind::method<&ChatFamily::with_semantic_cache, kExclusive>(
          "with_semantic_cache", kChatWithSemanticCacheSignature.text,
          kChatWithSemanticCacheTypes,
          kChatSemanticCacheProse.text),
      Bind::method<&ChatFamily::with_retry, kExclusive>("with_retry", kChatWithRetrySignature.text,
          kChatWithRetryTypes,
          kChatWithRetryProse.text),
      Bind::method<&ChatFamily::with_rate_limit, kExclusive>("with_rate_limit",
                                                            kChatWithRateLimitSignature.text,
          kChatWithRateLimitTypes,
          kChatRateLimitProse.text),
      Bind::method<&ChatFamily::instrument, kExclusive>("instrument", kChatInstrumentSignature.text,
          kChatInstrumentTypes,
          kChatInstrumentProse.text),
  });
  // The definition is a function-local static: C++ initialises it once, even if first calls
  // overlap, and later calls return the same object.
  return definition;
}

}  // namespace tarnwick::py::providers
