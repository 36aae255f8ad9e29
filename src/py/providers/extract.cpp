#include "providers/extract.hpp"

#include "binding/instance.hpp"
#include "binding/errors.hpp"
#include "providers/anthropic_chat.hpp"
#include "providers/bedrock_converse.hpp"
#include "providers/cost_capped.hpp"
#include "providers/middleware_chat.hpp"
#include "providers/openai_chat.hpp"
#include "providers/openai_responses.hpp"
#include "providers/pii_scrubbing.hpp"
#include "providers/prompt_caching.hpp"
#include "providers/provider_chats.hpp"
#include "providers/self_consistency.hpp"
#include "providers/structured.hpp"
#include "providers/token_budget.hpp"
#include "providers/wrappers.hpp"

namespace tarnwick::py::providers {

namespace {

// The text names fourteen of the accepted classes, as it always has.
constexpr const char kNotAChatModel[] =
    "model must be OpenAIChat, OpenAIResponses, AnthropicChat, GeminiChat, BedrockChat, CohereChat, "
    "StructuredChatModel, FallbackChat, TokenBudgetChat, PiiScrubbingChat, PromptCachingChat, CostCappedChat, "
    "SelfConsistencyChat, or MiddlewareChat";

// The model of `object` when it is a T, else a null model.
template <class T>
ExtractedChatModel model_of(PyObject* object) {
  if (!is_instance<T>(object)) return {};
  return ExtractedChatModel{extract_ref<T>(object)->inner(), PyRef::borrow(object)};
}

}  // namespace

ExtractedChatModel extract_chat_model_with_source(PyObject* object) {
  // The accepted classes in their fixed order of trial; a class joins at its
  // place once it exists: OpenAIChat, OpenAIResponses, AnthropicChat,
  // GeminiChat, BedrockChat, BedrockConverseChat, CohereChat,
  // StructuredChatModel, FallbackChat, RaceChat, TimeoutChat, TokenBudgetChat,
  // PiiScrubbingChat, PromptCachingChat, CostCappedChat, SelfConsistencyChat,
  // MiddlewareChat.
  for (auto* extract : {&model_of<OpenAIChat>, &model_of<OpenAIResponses>, &model_of<AnthropicChat>,
                        &model_of<GeminiChat>, &model_of<BedrockChat>, &model_of<BedrockConverseChat>,
                        &model_of<CohereChat>, &model_of<StructuredChatModel>, &model_of<FallbackChat>,
                        &model_of<RaceChat>, &model_of<TimeoutChat>, &model_of<TokenBudgetChat>,
                        &model_of<PiiScrubbingChat>, &model_of<PromptCachingChat>, &model_of<CostCappedChat>,
                        &model_of<SelfConsistencyChat>,
                        &model_of<MiddlewareChat>}) {
    if (ExtractedChatModel extracted = extract(object); extracted.model) return extracted;
  }
  throw PendingError(PyExc_ValueError, kNotAChatModel);
}

std::shared_ptr<core::ChatModel> extract_chat_model(PyObject* object) {
  return extract_chat_model_with_source(object).model;
}

}  // namespace tarnwick::py::providers
