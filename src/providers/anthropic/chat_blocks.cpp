// A message's content blocks as the Messages API takes them: text, images,
// tool calls and results. Apart from the rest of the request, each about as
// costly to compile.
#include <nlohmann/json.hpp>

#include "chat_blocks.hpp"

namespace tarnwick::providers::anthropic::detail {

using core::Json;

// The JSON library reads a braced list of pairs that each start with a string as an object, so
// this is {"type": ..., "text": ...} and not an array of arrays.
Json text_block(std::string text) { return {{"type", "text"}, {"text", std::move(text)}}; }

Json image_block(const core::ImageSource& source) {
  // A URL is passed on as a link for the service to fetch; inline data travels in the body with
  // its media type.
  if (const auto* url = std::get_if<core::ImageSource::Url>(&source.value)) {
    return {{"type", "image"}, {"source", {{"type", "url"}, {"url", url->url}}}};
  }
  const auto& inline_data = std::get<core::ImageSource::Base64>(source.value);
  return {{"type", "image"},
          {"source", {{"type", "base64"}, {"media_type", inline_data.media_type}, {"data", inline_data.data}}}};
}

// Picks the form by role first: assistant messages with calls, then tool results, then everything
// else. An assistant message without calls takes the same path as a user message.
Json content_of(const core::Message& message) {
  Json blocks = Json::array();
  if (message.role == core::Role::kAssistant && !message.tool_calls.empty()) {
    if (std::string text = message.text(); !text.empty()) blocks.push_back(text_block(std::move(text)));
    for (const core::ToolCall& call : message.tool_calls) {
      blocks.push_back({{"type", "tool_use"}, {"id", call.id}, {"name", call.name}, {"input", *call.arguments}});
    }
    return blocks;
  }
  // A tool message is always one tool_result block, tied to its call by the id; a message without
  // an id sends "".
  if (message.role == core::Role::kTool) {
    blocks.push_back(
        {{"type", "tool_result"}, {"tool_use_id", message.tool_call_id.value_or("")}, {"content", message.text()}});
    return blocks;
  }
  bool has_image = false;
  for (const core::ContentPart& part : message.content) has_image = has_image || !part.is_text();
  if (!has_image) {
    // Reached also when the message has no parts at all, so the result still holds one block for a
    // cache mark to go on.
    blocks.push_back(text_block(message.text()));
    return blocks;
  }
  for (const core::ContentPart& part : message.content) {
    if (const std::string* text = part.text_if()) {
      blocks.push_back(text_block(*text));
    } else {
      blocks.push_back(image_block(std::get<core::ContentPart::Image>(part.value).source));
    }
  }
  return blocks;
}

// Assigning by key replaces an earlier mark, so marking a block twice is harmless.
void mark_for_cache(Json& block) { block["cache_control"] = {{"type", "ephemeral"}}; }

}  // namespace tarnwick::providers::anthropic::detail
