#include "tarnwick/cache/keys.hpp"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "blake3.hpp"
#include "tarnwick/core/json.hpp"
#include "tarnwick/core/message.hpp"
#include "tarnwick/core/model.hpp"

namespace tarnwick::cache {
namespace {

constexpr char kVersionTag[] = "tarnwick-cache-v2";  // hashed with its terminating zero byte
constexpr char kEmbeddingVersionTag[] = "tarnwick-embedding-v3";  // the same

void update_length(Blake3& hasher, std::uint64_t length) {
  std::uint8_t bytes[8];
  for (std::size_t byte_idx = 0; byte_idx < 8; ++byte_idx) bytes[byte_idx] = static_cast<std::uint8_t>(length >> (8 * byte_idx));
  hasher.update(bytes, sizeof bytes);
}

void write_optional_float(std::string& out, const std::optional<float>& value) {
  if (value) {
    core::write_json_float(out, *value);
  } else {
    out.append("null");
  }
}

void write_optional_json(std::string& out, const std::optional<core::BoxedJson>& value) {
  if (value) {
    core::write_json(out, **value);
  } else {
    out.append("null");
  }
}

}  // namespace

void write_options_json(std::string& out, const core::ChatOptions& options) {
  out.append("{\"temperature\":");
  write_optional_float(out, options.temperature);
  out.append(",\"top_p\":");
  write_optional_float(out, options.top_p);
  out.append(",\"max_tokens\":");
  if (options.max_tokens) {
    core::write_json_unsigned(out, *options.max_tokens);
  } else {
    out.append("null");
  }
  out.append(",\"stop\":");
  if (options.stop) {
    out.push_back('[');
    for (std::size_t stop_idx = 0; stop_idx < options.stop->size(); ++stop_idx) {
      if (stop_idx > 0) out.push_back(',');
      core::write_json_string(out, (*options.stop)[stop_idx]);
    }
    out.push_back(']');
  } else {
    out.append("null");
  }
  out.append(",\"seed\":");
  if (options.seed) {
    core::write_json_unsigned(out, *options.seed);
  } else {
    out.append("null");
  }
  out.append(",\"tools\":[");
  for (std::size_t tool_idx = 0; tool_idx < options.tools.size(); ++tool_idx) {
    const core::ToolSchema& tool = options.tools[tool_idx];
    if (tool_idx > 0) out.push_back(',');
    out.append("{\"name\":");
    core::write_json_string(out, tool.name);
    out.append(",\"description\":");
    core::write_json_string(out, tool.description);
    out.append(",\"parameters\":");
    core::write_json(out, *tool.parameters);
    out.push_back('}');
  }
  out.append("],\"response_format\":");
  write_optional_json(out, options.response_format);
  out.append(",\"tool_choice\":");
  write_optional_json(out, options.tool_choice);
  out.push_back('}');
}

std::string chat_cache_key(std::string_view model_identity, std::span<const core::Message> messages,
                           const core::ChatOptions& options) {
  std::string messages_json;
  core::write_json_messages(messages_json, messages);
  std::string options_json;
  write_options_json(options_json, options);

  Blake3 hasher;
  hasher.update(kVersionTag, sizeof kVersionTag);
  update_length(hasher, model_identity.size());
  hasher.update(model_identity);
  update_length(hasher, messages_json.size());
  hasher.update(messages_json);
  update_length(hasher, options_json.size());
  hasher.update(options_json);
  return to_hex(hasher.finalize());
}

std::string content_digest(std::string_view bytes) { return to_hex(blake3(bytes)); }

std::string embedding_cache_key(std::string_view embedder_identity, EmbeddingInput input, std::size_t dimensions,
                                std::string_view text) {
  const std::string_view input_word = input == EmbeddingInput::kQuery ? "query" : "document";
  Blake3 hasher;
  hasher.update(kEmbeddingVersionTag, sizeof kEmbeddingVersionTag);
  update_length(hasher, embedder_identity.size());
  hasher.update(embedder_identity);
  update_length(hasher, input_word.size());
  hasher.update(input_word);
  update_length(hasher, dimensions);
  update_length(hasher, text.size());
  hasher.update(text);
  return to_hex(hasher.finalize());
}

}  // namespace tarnwick::cache
