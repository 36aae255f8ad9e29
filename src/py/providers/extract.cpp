#include "providers/extract.hpp"

#include <optional>
#include <utility>

#include "binding/errors.hpp"

namespace tarnwick::py::providers {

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
  if (!model || *model == nullptr) throw PendingError(PyExc_ValueError, kNotAChatModel);
  return ExtractedChatModel{std::move(*model), PyRef::borrow(object)};
}

std::shared_ptr<core::ChatModel> extract_chat_model(PyObject* object) {
  return extract_chat_model_with_source(object).model;
}

}  // namespace tarnwick::py::providers
