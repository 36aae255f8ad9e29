#include "tarnwick/cache/keys.hpp"

#include <array>
#include <cstdint>
#include <functional>

#include <nlohmann/json.hpp>

#include "blake3.hpp"
#include "tarnwick/core/json.hpp"
#include "tarnwick/core/message.hpp"
#include "tarnwick/core/model.hpp"

namespace tarnwick::cache {
namespace {

constexpr char kVersionTag[] = "tarnwick-cache-v2";  // hashed with its terminating zero byte
constexpr char kEmbeddingVersionTag[] = "tarnwick-embedding-v3";  // the same

void append_length(std::string& stream, std::uint64_t length) {
  for (std::size_t byte_idx = 0; byte_idx < 8; ++byte_idx) stream.push_back(static_cast<char>(length >> (8 * byte_idx)));
}

// Appends a field after its length: `write` appends the field itself.
template <class Write>
void append_field(std::string& stream, Write&& write) {
  const std::size_t length_at = stream.size();
  stream.append(8, '\0');
  write(stream);
  std::uint64_t length = stream.size() - length_at - 8;
  for (std::size_t byte_idx = 0; byte_idx < 8; ++byte_idx, length >>= 8) {
    stream[length_at + byte_idx] = static_cast<char>(length & 0xFF);
  }
}

// The key of a whole chat request's stream. A cache hit asks for the key of
// a stream it has seen before, and BLAKE3 of a request of a few kilobytes is
// a third of a memory-cache hit; each thread keeps its last few short
// streams with their keys, and a stream found again (compared byte for byte)
// costs a cheap hash and a compare. Embedding keys are not remembered: their
// texts seldom repeat within a few keys on one thread (a batch of misses
// is distinct texts), so the memo would only add its hash and copy.
constexpr std::size_t kRememberedSlots = 8;
constexpr std::size_t kLongestRemembered = 16 * 1024;

struct RememberedKey {
  std::string stream;
  std::string key;
};

std::string remembered_key_of_stream(std::string_view stream) {
  if (stream.size() > kLongestRemembered) return to_hex(blake3(stream));
  thread_local std::array<RememberedKey, kRememberedSlots> remembered;
  RememberedKey& slot = remembered[std::hash<std::string_view>{}(stream) % kRememberedSlots];
  if (slot.stream != stream) {
    slot.key = to_hex(blake3(stream));
    slot.stream.assign(stream);
  }
  return slot.key;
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
  std::string stream;
  stream.append(kVersionTag, sizeof kVersionTag);
  append_length(stream, model_identity.size());
  stream.append(model_identity);
  append_field(stream, [&](std::string& out) { core::write_json_messages(out, messages); });
  append_field(stream, [&](std::string& out) { write_options_json(out, options); });
  return remembered_key_of_stream(stream);
}

std::string content_digest(std::string_view bytes) { return to_hex(blake3(bytes)); }

std::string embedding_cache_key(std::string_view embedder_identity, EmbeddingInput input, std::size_t dimensions,
                                std::string_view text) {
  const std::string_view input_word = input == EmbeddingInput::kQuery ? "query" : "document";
  // The fields before the text are short; the text may be hundreds of
  // megabytes, so it is hashed where it lies rather than copied after them.
  std::string head;
  head.reserve(sizeof kEmbeddingVersionTag + 32 + embedder_identity.size() + input_word.size());
  head.append(kEmbeddingVersionTag, sizeof kEmbeddingVersionTag);
  append_length(head, embedder_identity.size());
  head.append(embedder_identity);
  append_length(head, input_word.size());
  head.append(input_word);
  append_length(head, dimensions);
  append_length(head, text.size());
  Blake3 hasher;
  hasher.update(head);
  hasher.update(text);
  return to_hex(hasher.finalize());
}

}  // namespace tarnwick::cache
