// The module table's submodules providers, embeddings, cache, tokenizers and
// middleware, each one's entries in the order of its __all__ (see
// registry.cpp).
#include "registry_parts.hpp"

#include "cache/cache.hpp"
#include "embeddings/embeddings.hpp"
#include "middleware/middleware.hpp"
#include "providers/anthropic_chat.hpp"
#include "providers/bedrock_converse.hpp"
#include "providers/chat_stream.hpp"
#include "providers/cost_capped.hpp"
#include "providers/middleware_chat.hpp"
#include "providers/openai_chat.hpp"
#include "providers/openai_responses.hpp"
#include "providers/pii_scrubbing.hpp"
#include "providers/presets.hpp"
#include "providers/prompt_caching.hpp"
#include "providers/provider_chats.hpp"
#include "providers/self_consistency.hpp"
#include "providers/structured.hpp"
#include "providers/token_budget.hpp"
#include "providers/wrappers.hpp"
#include "tokenizers/tokenizers.hpp"

namespace tarnwick::py {

// Classes come first, then functions. The entries from kOllamaChat to kFireworksChat are
// functions, so Python code can call them but can't use them as the class in an isinstance check.
// ChatStream stands without the providers qualifier because it is found from tarnwick::py itself.
// MiddlewareChat also belongs to the providers namespace, but is listed by middleware_submodule
// further down, so its absence from this list is no gap to fill.
SubmoduleTable providers_submodule() {
  return {"providers", {
      ModuleEntry::of_class<providers::OpenAIChat>(),
      ModuleEntry::of_class<providers::OpenAIResponses>(),
      ModuleEntry::of_class<providers::AnthropicChat>(),
      ModuleEntry::of_class<providers::GeminiChat>(),
      ModuleEntry::of_class<providers::BedrockChat>(),
      ModuleEntry::of_class<providers::BedrockConverseChat>(),
      ModuleEntry::of_class<providers::CohereChat>(),
      ModuleEntry::of_class<ChatStream>(),
      ModuleEntry::of_class<providers::StructuredChatModel>(),
      ModuleEntry::of_class<providers::FallbackChat>(),
      ModuleEntry::of_class<providers::RaceChat>(),
      ModuleEntry::of_class<providers::TimeoutChat>(),
      ModuleEntry::of_class<providers::TokenBudgetChat>(),
      ModuleEntry::of_class<providers::PiiScrubbingChat>(),
      ModuleEntry::of_class<providers::PromptCachingChat>(),
      ModuleEntry::of_class<providers::CostCappedChat>(),
      ModuleEntry::of_class<providers::SelfConsistencyChat>(),
      ModuleEntry::of_function(providers::kWithStructuredOutput),
      ModuleEntry::of_function(providers::kOllamaChat),
      ModuleEntry::of_function(providers::kGroqChat),
      ModuleEntry::of_function(providers::kTogetherChat),
      ModuleEntry::of_function(providers::kMistralChat),
      ModuleEntry::of_function(providers::kDeepseekChat),
      ModuleEntry::of_function(providers::kXaiChat),
      ModuleEntry::of_function(providers::kFireworksChat),
  }};
}

// kTeiEmbeddings and kTogetherEmbeddings look like the class names above them but are constants
// for functions, so they need of_function. Passing one to of_class would not compile, as its
// template argument has to be a type.
SubmoduleTable embeddings_submodule() {
  return {"embeddings", {
      ModuleEntry::of_class<embeddings::FunctionEmbeddings>(),
      ModuleEntry::of_class<embeddings::OpenAIEmbeddings>(),
      ModuleEntry::of_class<embeddings::CohereEmbeddings>(),
      ModuleEntry::of_class<embeddings::VoyageEmbeddings>(),
      ModuleEntry::of_class<embeddings::GeminiEmbeddings>(),
      ModuleEntry::of_class<embeddings::BedrockEmbeddings>(),
      ModuleEntry::of_class<embeddings::JinaEmbeddings>(),
      ModuleEntry::of_class<embeddings::FallbackEmbeddings>(),
      ModuleEntry::of_class<embeddings::RaceEmbeddings>(),
      ModuleEntry::of_class<embeddings::TimeoutEmbeddings>(),
      ModuleEntry::of_class<embeddings::RetryingEmbeddings>(),
      ModuleEntry::of_class<embeddings::RateLimitedEmbeddings>(),
      ModuleEntry::of_function(embeddings::kTeiEmbeddings),
      ModuleEntry::of_function(embeddings::kTogetherEmbeddings),
      ModuleEntry::of_function(embeddings::kEmbedDocumentsConcurrent),
  }};
}

// Takes in both the caches and the embedding caches, and CachedEmbeddings with them: that class
// comes from the cache namespace, so it is listed here and not in embeddings_submodule. Its name
// alone would suggest the other table.
SubmoduleTable cache_submodule() {
  return {"cache", {
      ModuleEntry::of_class<cache::MemoryCache>(),
      ModuleEntry::of_class<cache::SqliteCache>(),
      ModuleEntry::of_class<cache::RedisCache>(),
      ModuleEntry::of_class<cache::SemanticCache>(),
      ModuleEntry::of_class<cache::MemoryEmbeddingCache>(),
      ModuleEntry::of_class<cache::SqliteEmbeddingCache>(),
      ModuleEntry::of_class<cache::CachedEmbeddings>(),
  }};
}

// Functions alone; no tokenizer class is registered here.
SubmoduleTable tokenizers_submodule() {
  return {"tokenizers", {
      ModuleEntry::of_function(tokenizers::kCountTokens),
      ModuleEntry::of_function(tokenizers::kCountMessageTokens),
      ModuleEntry::of_function(tokenizers::kTrimMessages),
  }};
}

// Mixes two C++ namespaces: MiddlewareChat is a providers type, which is why this group includes
// providers/middleware_chat.hpp. It stands second, right after MiddlewareChain. Keeping both
// submodules in one group means that a change to that header recompiles this table part and none
// of the other three.
SubmoduleTable middleware_submodule() {
  return {"middleware", {
      ModuleEntry::of_class<middleware::MiddlewareChain>(),
      ModuleEntry::of_class<providers::MiddlewareChat>(),
      ModuleEntry::of_class<middleware::LoggingMiddleware>(),
      ModuleEntry::of_class<middleware::MessageWindowMiddleware>(),
      ModuleEntry::of_class<middleware::SystemPromptMiddleware>(),
  }};
}

}  // namespace tarnwick::py
