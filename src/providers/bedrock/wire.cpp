/*
 * Reads values out of JSON replies and builds the pieces that go into messages and requests. The
 * lookups answer a missing key or a wrong type with null or 0 instead of throwing, so optional
 * fields need no checks beforehand. The pointers they return lead into the caller's tree and last
 * only while it lives unchanged.
 */
#include "wire.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "tarnwick/core/embeddings.hpp"

namespace tarnwick::providers::bedrock {

const core::Json* member(const core::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

const std::string* string_member(const core::Json& object, std::string_view key) {
  const core::Json* value = member(object, key);
  // The type is tested first because get_ref throws when the value is not a string.
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// Negative numbers, fractions and strings count as 0, as does a missing key.
std::uint32_t token_count(const core::Json& object, std::string_view key) {
  const core::Json* value = member(object, key);
  if (value == nullptr || !value->is_number_unsigned()) return 0;
  return static_cast<std::uint32_t>(value->get<std::uint64_t>());
}

core::Json widened(float value) {
  if (!std::isfinite(value)) return nullptr;
  return static_cast<double>(value);
}

core::Message assistant_message(std::string text, std::vector<core::ToolCall> tool_calls) {
  core::Message message;
  message.role = core::Role::kAssistant;
  if (!text.empty()) message.content.push_back(core::ContentPart::from_text(std::move(text)));
  message.tool_calls = std::move(tool_calls);
  return message;
}

// Text that does not parse is kept as a JSON string, so {"a":1} gives an object and {"a gives the
// string itself.
core::Json arguments_from_text(const std::string& text) {
  try {
    return core::parse_json(text);
  } catch (const core::JsonError&) {
    return core::Json(text);
  }
}

// Copies well-formed sequences and puts one U+FFFD in place of each broken one. The bytes e2 82 41
// give one replacement and then "A", because the two bytes that began a sequence are replaced
// together.
std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xef\xbf\xbd";
  std::string text;
  text.reserve(bytes.size());
  std::size_t position = 0;
  while (position < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[position]);
    if (lead < 0x80) {
      text.push_back(static_cast<char>(lead));
      ++position;
      continue;
    }
    // The length of the sequence the lead byte starts, and the range its
    // second byte must fall in (no overlongs, surrogates or values past U+10FFFF).
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3;
      if (lead == 0xe0) low = 0xa0;
      if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4;
      if (lead == 0xf0) low = 0x90;
      if (lead == 0xf4) high = 0x8f;
    }
    // Starts at 1 so that even an invalid lead byte is consumed and the loop moves on.
    std::size_t valid = 1;
    while (length != 0 && valid < length && position + valid < bytes.size()) {
      const auto next = static_cast<unsigned char>(bytes[position + valid]);
      const bool fits = valid == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xbf);
      if (!fits) break;
      ++valid;
    }
    if (length != 0 && valid == length) {
      text.append(bytes.substr(position, length));
    } else {
      text.append(kReplacement);
    }
    position += valid;
  }
  return text;
}

std::vector<float> number_vector(const core::Json& array, std::string_view context) {
  std::vector<float> vector;
  vector.reserve(array.size());
  for (const core::Json& number : array) {
    // Elements that are not numbers are left out, so the result can be shorter than the array.
    if (number.is_number()) vector.push_back(core::embedding_value(number.get<double>(), context));
  }
  return vector;
}

}  // namespace tarnwick::providers::bedrock
