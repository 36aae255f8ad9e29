/*
 * Replaces personal data in chat text with tags such as <EMAIL> before the wrapped model receives
 * it. Plain calls and streams both send their messages through scrub_messages, which selects by
 * role and passes each selected message to scrub_text_parts. A plain call puts its reply through
 * that second step too when scrub_outputs_ is set.
 */
#include "tarnwick/resilience/pii_scrubbing.hpp"

#include <utility>

namespace tarnwick::resilience {

PiiScrubbingChatModel::PiiScrubbingChatModel(std::shared_ptr<core::ChatModel> inner)
    : inner_(std::move(inner)), scrubber_(std::make_shared<const PiiScrubber>(PiiScrubber::with_defaults())) {}

void PiiScrubbingChatModel::scrub_text_parts(core::Message& message) const {
  for (core::ContentPart& part : message.content) {
    // get_if gives null for a part of another kind, which therefore stays as it is. Only the new
    // text is kept: the result's replacements, which hold the original values, are dropped here.
    if (auto* text = std::get_if<core::ContentPart::Text>(&part.value)) text->text = scrubber_->scrub(text->text).text;
  }
}

std::vector<core::Message> PiiScrubbingChatModel::scrub_messages(std::vector<core::Message> messages) const {
  for (core::Message& message : messages) {
    const bool is_selected = (message.role == core::Role::kUser && scrub_user_) ||
                             (message.role == core::Role::kSystem && scrub_system_);
    if (is_selected) scrub_text_parts(message);
  }
  return messages;
}

core::ChatResponse PiiScrubbingChatModel::do_invoke(std::vector<core::Message> messages,
                                                    const core::ChatOptions& options) {
  core::ChatResponse response = inner_->invoke(scrub_messages(std::move(messages)), options);
  if (scrub_outputs_) scrub_text_parts(response.message);
  return response;
}

std::unique_ptr<core::ChatEventStream> PiiScrubbingChatModel::do_stream(std::vector<core::Message> messages,
                                                                        const core::ChatOptions& options) {
  return inner_->stream(scrub_messages(std::move(messages)), options);
}

}  // namespace tarnwick::resilience
