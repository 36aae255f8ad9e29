// Messages as values: construction, the plain-text view and the writers.
#include "tarnwick/core/message.hpp"

#include <nlohmann/json.hpp>

namespace tarnwick::core {

// The four names match the ones the message reader accepts, letter for letter. Message::write_json
// puts them between quotes without escaping, so a new name must hold nothing that JSON escapes.
std::string_view role_name(Role role) noexcept {
  switch (role) {
    case Role::kSystem: return "system";
    case Role::kUser: return "user";
    case Role::kAssistant: return "assistant";
    case Role::kTool: return "tool";
  }
  // Reached only by a Role value outside the four enumerators, which then reads as "user".
  return "user";
}

Message Message::from_text(Role role, std::string text) {
  Message message;
  message.role = role;
  message.content.push_back(ContentPart::from_text(std::move(text)));
  return message;
}

// Joins the text parts in order with nothing between them and passes over the others: "ab", an
// image and "cd" give "abcd". Without a text part the result is empty.
std::string Message::text() const {
  std::string joined;
  for (const ContentPart& part : content) {
    if (const std::string* text = part.text_if()) joined += *text;
  }
  return joined;
}

void ToolCall::write_json(std::string& out) const {
  out.append(R"({"id":)");
  write_json_string(out, id);
  out.append(R"(,"name":)");
  write_json_string(out, name);
  out.append(R"(,"arguments":)");
  // The qualified name is needed: inside this method a plain write_json finds the member, which
  // hides the namespace function that writes a Json value.
  tarnwick::core::write_json(out, *arguments);
  out.push_back('}');
}

// Members in declaration order, optional ones only when present; these
// bytes are stored by histories and hashed into cache keys.
void Message::write_json(std::string& out) const {
  // This piece ends with the opening quote of the role, and the piece after the name begins with
  // its closing quote.
  out.append(R"({"role":")");
  out.append(role_name(role));
  out.append(R"(","content":[)");
  for (std::size_t part_idx = 0; part_idx < content.size(); ++part_idx) {
    if (part_idx > 0) out.push_back(',');
    content[part_idx].write_json(out);
  }
  out.push_back(']');
  if (!tool_calls.empty()) {
    out.append(R"(,"tool_calls":[)");
    for (std::size_t call_idx = 0; call_idx < tool_calls.size(); ++call_idx) {
      if (call_idx > 0) out.push_back(',');
      tool_calls[call_idx].write_json(out);
    }
    out.push_back(']');
  }
  // Presence decides here, not content: an id that is set but empty is still written, as "".
  if (tool_call_id) {
    out.append(R"(,"tool_call_id":)");
    write_json_string(out, *tool_call_id);
  }
  if (name) {
    out.append(R"(,"name":)");
    write_json_string(out, *name);
  }
  // A false cache leaves no trace in the bytes.
  if (cache) out.append(R"(,"cache":true)");
  out.push_back('}');
}

std::string Message::to_json() const {
  std::string out;
  write_json(out);
  return out;
}

void write_json_messages(std::string& out, std::span<const Message> messages) {
  out.push_back('[');
  for (std::size_t message_idx = 0; message_idx < messages.size(); ++message_idx) {
    if (message_idx > 0) out.push_back(',');
    messages[message_idx].write_json(out);
  }
  out.push_back(']');
}

namespace {

Json part_to_value(const ContentPart& part) {
  // A braced list of pairs that each start with a string becomes a JSON object, not an array of
  // arrays.
  if (const std::string* text = part.text_if()) return Json{{"type", "text"}, {"text", *text}};
  const ImageSource& source = std::get<ContentPart::Image>(part.value).source;
  Json source_value;
  if (const auto* url = std::get_if<ImageSource::Url>(&source.value)) {
    source_value = Json{{"kind", "url"}, {"url", url->url}};
  } else {
    const auto& inline_image = std::get<ImageSource::Base64>(source.value);
    source_value = Json{{"kind", "base64"}, {"media_type", inline_image.media_type}, {"data", inline_image.data}};
  }
  return Json{{"type", "image"}, {"source", std::move(source_value)}};
}

}  // namespace

// Holds the same members as write_json and leaves out the same ones, but a Json object sorts its
// keys. Writing this value therefore starts with cache or content, not role, and its bytes can't
// stand in for those of write_json.
Json Message::to_value() const {
  Json value = Json::object();
  value["role"] = std::string(role_name(role));
  Json parts = Json::array();
  for (const ContentPart& part : content) parts.push_back(part_to_value(part));
  value["content"] = std::move(parts);
  if (!tool_calls.empty()) {
    Json calls = Json::array();
    for (const ToolCall& call : tool_calls) {
      calls.push_back(Json{{"id", call.id}, {"name", call.name}, {"arguments", *call.arguments}});
    }
    value["tool_calls"] = std::move(calls);
  }
  if (tool_call_id) value["tool_call_id"] = *tool_call_id;
  if (name) value["name"] = *name;
  if (cache) value["cache"] = true;
  return value;
}

}  // namespace tarnwick::core
