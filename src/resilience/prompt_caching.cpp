/*
 * Flags selected messages for prompt caching and forwards the call to the wrapped model. Plain
 * calls and streams share mark_messages, whose policy rules run one after another and only ever
 * set the flag, so several may pick the same message and a flag the caller set survives.
 */
#include "tarnwick/resilience/prompt_caching.hpp"

#include <algorithm>
#include <utility>

namespace tarnwick::resilience {

PromptCachingChatModel::PromptCachingChatModel(std::shared_ptr<core::ChatModel> inner, PromptCachePolicy policy)
    : inner_(std::move(inner)), policy_(std::move(policy)) {}

std::vector<core::Message> PromptCachingChatModel::mark_messages(std::vector<core::Message> messages) const {
  const auto has_role = [](core::Role role) { return [role](const core::Message& message) { return message.role == role; }; };
  if (policy_.cache_system) {
    auto first_system = std::find_if(messages.begin(), messages.end(), has_role(core::Role::kSystem));
    if (first_system != messages.end()) first_system->cache = true;
  }
  if (policy_.cache_last_user_if_over) {
    // Only the last user message is considered, however long earlier ones are.
    auto last_user = std::find_if(messages.rbegin(), messages.rend(), has_role(core::Role::kUser));
    // The comparison is strict: with a threshold of 1000, a text of size 1000 stays unmarked and
    // one of 1001 is marked.
    if (last_user != messages.rend() && last_user->text().size() > *policy_.cache_last_user_if_over) {
      last_user->cache = true;
    }
  }
  for (std::size_t position : policy_.cache_indices) {
    // Positions count from 0 over messages of every role. With three messages, 2 marks the last
    // and 3 is skipped without an error.
    if (position < messages.size()) messages[position].cache = true;
  }
  return messages;
}

core::ChatResponse PromptCachingChatModel::do_invoke(std::vector<core::Message> messages,
                                                     const core::ChatOptions& options) {
  return inner_->invoke(mark_messages(std::move(messages)), options);
}

std::unique_ptr<core::ChatEventStream> PromptCachingChatModel::do_stream(std::vector<core::Message> messages,
                                                                         const core::ChatOptions& options) {
  return inner_->stream(mark_messages(std::move(messages)), options);
}

}  // namespace tarnwick::resilience
